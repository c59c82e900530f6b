/*
 * Starts a program with posix_spawnp in a process group of its own, collects its output through
 * pipes and turns its end into a ProcessResult. RunProcess opens the pipes, spawns, closes its own
 * write ends and hands over to Run::Follow, which alternates between checking the limits and
 * polling the pipes, then reaps the child and records its status. Failures to start come back as
 * results, not as exceptions. The child's pid doubles as its group id, which is why signals go to
 * -m_child.
 */
#include "host/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "host/Error.h"

extern char** environ;

namespace inkflash::host {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The pointers lead into the strings themselves, so `strings` must stay alive and unchanged while
// they are used. The closing null is the end mark that argv and envp need.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

std::vector<std::string> ChildEnvironment(const ProcessOptions& options) {
    std::vector<std::string> env;
    if (options.environment) {
        env = *options.environment;
    } else {
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    }
    // Applied in order, so the later of two changes to one name wins.
    for (const auto& change : options.environmentChanges) SetVariable(env, change);
    return env;
}

// -1 marks an end that is not open, so closing twice, or closing a pipe that was never opened,
// does nothing.
struct Pipe {
    int read = -1;
    int write = -1;
    bool Open() {
        int fds[2];
        // O_CLOEXEC keeps these descriptors out of the started program; a stray copy of a write
        // end there would hold off the end of the pipe.
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
    void CloseWrite() {
        if (write >= 0) close(write);
        write = -1;
    }
    void CloseRead() {
        if (read >= 0) close(read);
        read = -1;
    }
};

struct Outputs {
    Pipe out, err;
    // With one output `err` stays at -1, which Follow takes as a pipe that is already finished.
    bool Open(bool one) { return out.Open() && (one || err.Open()); }
    void CloseWrite() { out.CloseWrite(), err.CloseWrite(); }
    void CloseRead() { out.CloseRead(), err.CloseRead(); }
};

// The error number of posix_spawnp, 0 once started.
int Spawn(std::vector<std::string> argv, const ProcessOptions& options, const Outputs& outputs,
          pid_t& child) {
    std::vector<std::string> env = ChildEnvironment(options);
    std::vector<char*> args = Pointers(argv), envp = Pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // A descriptor made by dup2 does not inherit close-on-exec, so 1 and 2 stay open in the
    // program while the pipe's own numbers close.
    posix_spawn_file_actions_adddup2(&actions, outputs.out.write, 1);
    posix_spawn_file_actions_adddup2(&actions,
                                     options.oneOutput ? outputs.out.write : outputs.err.write, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 means a new group whose id is the child's pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // A signal mask and ignored signals are inherited across exec; without these two settings a
    // SIGTERM blocked or ignored here could have no effect on the child.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    const int error =
        posix_spawnp(&child, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return error;
}

// Reads whatever is ready; false once the pipe is at its end.
bool Drain(int fd, std::string& into, FILE* echo) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
            if (echo != nullptr) {
                // The echo is a view of the output; `into` is what counts.
                (void)fwrite(buffer, 1, static_cast<size_t>(n), echo);
                fflush(echo);
            }
            // A short read means the pipe is empty for now, which saves a further read; bytes that
            // arrive later wake the next poll.
            if (static_cast<size_t>(n) < sizeof buffer) return true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        // End of file, or a read error, which is treated the same way.
        return false;
    }
}

// One started program: its pipes drained until they close, reaped.
class Run {
  public:
    Run(pid_t child, Outputs& outputs, const ProcessOptions& options, ProcessResult& result)
        : m_child(child), m_outputs(outputs), m_options(options), m_result(result) {}

    void Follow(Clock::time_point start) {
        // Drain reads on after a full buffer, so a blocking descriptor could hang there and keep
        // the limits from being checked.
        fcntl(m_outputs.out.read, F_SETFL, O_NONBLOCK);
        if (m_outputs.err.read >= 0) fcntl(m_outputs.err.read, F_SETFL, O_NONBLOCK);
        m_errOpen = m_outputs.err.read >= 0;
        while ((m_outOpen || m_errOpen) && !Ended(start)) Poll();
        // Reached with a pipe still open when Ended broke off the loop: takes what is already in
        // it without waiting for the end.
        if (m_outOpen) Drain(m_outputs.out.read, m_result.out, m_options.echo);
        if (m_errOpen) Drain(m_outputs.err.read, m_result.err, m_options.echo);
        m_outputs.CloseRead();
        // Blocks until the child ends if the loop has not reaped it, so that Record has a status
        // and no zombie remains.
        if (!m_reaped) Reap(0);
        Record();
        m_result.seconds = SecondsSince(start);
    }

  private:
    // True when following the pipes has to stop; ends the group at the time
    // limit or when a stop is asked for.
    bool Ended(Clock::time_point start) {
        if (!m_reaped && Reap(WNOHANG)) m_exitedAt = Clock::now();
        // Only a descendant can hold the pipes now. With afterExitSeconds at 2, following stops
        // once more than 2 seconds have passed since the exit was noticed; the descendant is not
        // killed.
        if (m_exitedAt && m_options.afterExitSeconds > 0 &&
            SecondsSince(*m_exitedAt) > m_options.afterExitSeconds) {
            return true;
        }
        if (m_options.stopRequested && m_options.stopRequested()) {
            m_result.stopped = true;
            kill(-m_child, SIGKILL);
            return true;
        }
        // The timedOut flag lets the group be ended once only. False is returned afterwards so
        // that the loop still collects the last output.
        if (!m_result.timedOut && m_options.timeoutSeconds > 0 &&
            SecondsSince(start) > m_options.timeoutSeconds) {
            m_result.timedOut = true;
            EndGroup();
        }
        return false;
    }

    void EndGroup() {
        if (m_options.graceSeconds > 0) {
            kill(-m_child, SIGTERM);
            const auto since = Clock::now();
            while (!m_reaped && SecondsSince(since) < m_options.graceSeconds) {
                // Reaping here ends the grace period as soon as the program itself is gone,
                // checked every 20 ms.
                if (!Reap(WNOHANG)) usleep(20000);
            }
        }
        // Sent even when the program left in time, because descendants may remain in its group.
        kill(-m_child, SIGKILL);
    }

    void Poll() {
        // poll skips a negative descriptor and reports no events for it, so a finished pipe needs
        // no separate case.
        pollfd fds[2] = {{m_outOpen ? m_outputs.out.read : -1, POLLIN, 0},
                         {m_errOpen ? m_outputs.err.read : -1, POLLIN, 0}};
        // The 50 ms limit brings control back to Ended even while the program prints nothing.
        if (poll(fds, 2, 50) < 0 && errno != EINTR) {
            m_outOpen = m_errOpen = false;
            return;
        }
        // POLLHUP may come with bytes still unread, so Drain decides whether the pipe is finished.
        if (m_outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            m_outOpen = Drain(m_outputs.out.read, m_result.out, m_options.echo);
        }
        if (m_errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            m_errOpen = Drain(m_outputs.err.read, m_result.err, m_options.echo);
        }
    }

    bool Reap(int flags) {
        rusage usage{};
        pid_t got;
        while ((got = wait4(m_child, &m_status, flags, &usage)) < 0 && errno == EINTR) {
        }
        // With WNOHANG, wait4 returns 0 while the child is still running.
        if (got != m_child) return false;
        // A reaped pid may be reused by the system, so callers check this flag before waiting
        // again.
        m_reaped = true;
        m_result.peakRssKiB = usage.ru_maxrss;
        return true;
    }

    void Record() {
        if (WIFEXITED(m_status)) {
            m_result.exitStatus = WEXITSTATUS(m_status);
        } else if (WIFSIGNALED(m_status)) {
            m_result.signalled = true;
            m_result.signal = WTERMSIG(m_status);
        }
    }

    pid_t m_child;
    Outputs& m_outputs;
    const ProcessOptions& m_options;
    ProcessResult& m_result;
    int m_status = 0;
    bool m_reaped = false;
    bool m_outOpen = true;
    bool m_errOpen = false;
    std::optional<Clock::time_point> m_exitedAt;
};

ProcessResult NotStarted(const std::string& call, int error, const std::string& message) {
    ProcessResult result;
    // 127 is also what a shell returns for a command it cannot find; `failedCall` tells the two
    // apart.
    result.exitStatus = 127;
    result.failedCall = call;
    result.startError = error;
    result.err = "RunProcess: " + message + ": " + SystemReason(error);
    return result;
}

}  // namespace

// A run stopped before it started has no status and reads "exit -1".
std::string ProcessResult::Describe() const {
    std::string text =
        signalled ? "signal " + std::to_string(signal) : "exit " + std::to_string(exitStatus);
    if (timedOut) text += " (time limit)";
    return text;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty()) return NotStarted("posix_spawn", EINVAL, "cannot start an empty command");
    if (options.stopRequested && options.stopRequested()) {
        ProcessResult result;
        result.stopped = true;
        return result;
    }
    Outputs outputs;
    if (!outputs.Open(options.oneOutput)) {
        // Saved first, because the close calls below may change errno.
        const int error = errno;
        outputs.CloseWrite();
        outputs.CloseRead();
        return NotStarted("pipe", error, "pipe");
    }
    const auto start = Clock::now();
    pid_t child = -1;
    const int error = Spawn(argv, options, outputs, child);
    // Has to come before Follow: while this process holds a write end, the pipes never reach their
    // end.
    outputs.CloseWrite();
    if (error != 0) {
        outputs.CloseRead();
        return NotStarted("posix_spawn", error, "cannot start " + argv[0]);
    }
    ProcessResult result;
    Run(child, outputs, options, result).Follow(start);
    return result;
}

void SetVariable(std::vector<std::string>& environment, const std::string& assignment) {
    // Keeps the '=', so "TZ=UTC" replaces "TZ=..." and leaves "TZDIR=..." alone.
    const std::string name = assignment.substr(0, assignment.find('=') + 1);
    bool replaced = false;
    for (auto& entry : environment) {
        if (entry.compare(0, name.size(), name) == 0) entry = assignment, replaced = true;
    }
    if (!replaced) environment.push_back(assignment);
}

std::string CommandLine(const std::vector<std::string>& argv) {
    std::string line;
    // Nothing is quoted: {"cp", "a b"} reads "cp a b", so the line cannot be split back into its
    // words.
    for (const auto& word : argv) line += (line.empty() ? "" : " ") + word;
    return line;
}

}  // namespace inkflash::host
