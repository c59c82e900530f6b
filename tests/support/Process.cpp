/*
 * Starts a program in its own process group with standard input from /dev/null and collects what
 * it writes through two pipes. RunProcess loops over three checks: has the child ended, is the
 * time up, is there output to read. Drain empties a pipe, EndGroup ends the group at the time
 * limit, and Record turns the wait status into the result. The `reaped` flag ties these together:
 * a child can be collected by waitpid just once, so whichever step succeeds sets the flag and
 * later steps leave the child alone.
 */
#include "Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace inkflash::test {
namespace {

using Clock = std::chrono::steady_clock;

// The pointers borrow from `strings`, which must stay alive and unchanged while they are in use.
// The closing null marks the end of the array, so an empty list gives an array of just that null.
std::vector<char*> Pointers(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (const auto& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

struct Pipe {
    int read = -1;
    int write = -1;
    bool Open() {
        int fds[2];
        // Close-on-exec keeps these descriptors out of the started program; the copies that dup2
        // makes as 1 and 2 do not carry the flag.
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

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads whatever is ready; false once the pipe is at its end.
bool Drain(int fd, std::string& into) {
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
            // A short read is taken as "empty for now". After a full buffer there may be more, so
            // it reads again, which relies on O_NONBLOCK: an empty pipe then gives EAGAIN instead
            // of blocking.
            if (static_cast<size_t>(n) < sizeof buffer) return true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        return false;
    }
}

void Record(int status, ProcessResult& result) {
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signalled = true;
        result.signal = WTERMSIG(status);
    }
}

// SIGTERM first so that the sandbox's own clean-up runs, then SIGKILL.
void EndGroup(pid_t group, pid_t child, int& status, bool& reaped) {
    kill(-group, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < deadline) {
        if (waitpid(child, &status, WNOHANG) == child) {
            reaped = true;
            break;
        }
        usleep(20000);
    }
    // Sent even when the child is already reaped, because other members of the group may have
    // outlived SIGTERM. If the child itself did, `reaped` stays false and RunProcess waits for it.
    kill(-group, SIGKILL);
}

}  // namespace

std::string ProcessResult::Describe() const {
    std::string text;
    if (signalled) {
        text = "signal " + std::to_string(signal);
    } else {
        text = "exit " + std::to_string(exitStatus);
    }
    if (timedOut) text += " (time limit)";
    return text;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    ProcessResult result;
    if (argv.empty()) {
        result.exitStatus = 127;
        result.err = "RunProcess: empty argument vector";
        return result;
    }
    Pipe out, err;
    if (!out.Open() || !err.Open()) {
        result.exitStatus = 127;
        result.err = std::string("RunProcess: pipe: ") + std::strerror(errno);
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group 0 makes the child the leader of a new group whose number is its own pid, which is why
    // EndGroup gets `child` twice. The empty mask and default actions undo blocked or ignored
    // signals that the child would otherwise inherit.
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);

    auto args = Pointers(argv);
    // A named copy, since `envp` points into its strings until the spawn is done.
    std::vector<std::string> environment = options.environment.value_or(std::vector<std::string>{});
    auto envp = Pointers(environment);
    auto start = Clock::now();
    pid_t child = -1;
    int spawned = posix_spawnp(&child, args[0], &actions, &attributes, args.data(),
                               options.environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // While this process holds a write end, the pipe cannot reach its end and the loop below would
    // not see the output finish.
    out.CloseWrite();
    err.CloseWrite();
    if (spawned != 0) {
        out.CloseRead();
        err.CloseRead();
        result.exitStatus = 127;
        // posix_spawnp returns the error number, so errno is not consulted.
        result.err = "RunProcess: cannot start " + argv[0] + ": " + std::strerror(spawned);
        return result;
    }
    fcntl(out.read, F_SETFL, O_NONBLOCK);
    fcntl(err.read, F_SETFL, O_NONBLOCK);

    int status = 0;
    bool reaped = false;
    bool outOpen = true, errOpen = true;
    std::optional<Clock::time_point> exitedAt;
    while (outOpen || errOpen) {
        if (!reaped && waitpid(child, &status, WNOHANG) == child) {
            reaped = true;
            exitedAt = Clock::now();
        }
        // A descendant outside the sandbox may keep the pipes open after the
        // program has ended; give it a moment, not forever.
        if (exitedAt && SecondsSince(*exitedAt) > 2.0) break;
        if (!reaped && SecondsSince(start) > options.timeoutSeconds) {
            result.timedOut = true;
            EndGroup(child, child, status, reaped);
            break;
        }
        // poll skips an entry whose descriptor is -1. The 50 ms limit brings the loop back to the
        // exit and time checks when the program is silent.
        pollfd fds[2] = {{outOpen ? out.read : -1, POLLIN, 0},
                         {errOpen ? err.read : -1, POLLIN, 0}};
        int ready = poll(fds, 2, 50);
        if (ready < 0 && errno != EINTR) break;
        if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            outOpen = Drain(out.read, result.out);
        }
        if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            errOpen = Drain(err.read, result.err);
        }
    }
    if (outOpen) Drain(out.read, result.out);
    if (errOpen) Drain(err.read, result.err);
    out.CloseRead();
    err.CloseRead();
    // Reached with the child unreaped when both pipes closed before its exit was noticed, or when
    // it outlasted EndGroup's three seconds.
    if (!reaped) {
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    Record(status, result);
    result.seconds = SecondsSince(start);
    return result;
}

}  // namespace inkflash::test
