#include "Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "InksimError.h"

extern char** environ;

namespace inksim {
namespace {

volatile sig_atomic_t g_stopSignal = 0;

void OnStopSignal(int signal) {
    g_stopSignal = signal;
}

double Now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const auto& entry : overrides) {
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (auto& existing : env) {
            if (existing.compare(0, name.size(), name) == 0) existing = entry, replaced = true;
        }
        if (!replaced) env.push_back(entry);
    }
    return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

pid_t Spawn(std::vector<std::string> argv, const SubprocessOptions& options, int outFd) {
    std::vector<std::string> env = ChildEnvironment(options.environment);
    std::vector<char*> args = Pointers(argv), envp = Pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outFd, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw InksimError(argv[0], std::string("cannot start: ") + strerror(error));
    return pid;
}

// Drains the pipe until it closes; stops the child's group at the time limit
// or when inksim is asked to stop.
void Drain(int fd, pid_t pid, const SubprocessOptions& options, SubprocessResult& result) {
    const double deadline = options.timeoutSeconds > 0 ? Now() + options.timeoutSeconds : 0;
    char buffer[65536];
    for (;;) {
        const bool stopping = g_stopSignal != 0 && !options.evenWhenStopping;
        if (stopping || (deadline > 0 && Now() > deadline)) {
            result.timedOut = !stopping;
            kill(-pid, SIGKILL);
            if (stopping) break;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, 200);
        if (ready <= 0) continue;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buffer, static_cast<size_t>(n));
        if (options.echo != nullptr) {
            fwrite(buffer, 1, static_cast<size_t>(n), options.echo);
            fflush(options.echo);
        }
    }
}

void Reap(pid_t pid, SubprocessResult& result) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signalled = true, result.signal = WTERMSIG(status);
}

}  // namespace

std::string SystemReason() {
    return strerror(errno);
}

std::string SubprocessResult::Describe() const {
    if (timedOut) return "killed at the time limit";
    if (signalled) return "signal " + std::to_string(signal);
    return "exit " + std::to_string(exitStatus);
}

SubprocessResult RunSubprocess(const std::vector<std::string>& argv,
                               const SubprocessOptions& options) {
    if (g_stopSignal != 0 && !options.evenWhenStopping) throw Interrupted{g_stopSignal};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw InksimError("pipe", SystemReason());
    pid_t pid;
    try {
        pid = Spawn(argv, options, fds[1]);
    } catch (...) {
        close(fds[0]), close(fds[1]);
        throw;
    }
    close(fds[1]);
    SubprocessResult result;
    Drain(fds[0], pid, options, result);
    close(fds[0]);
    Reap(pid, result);
    if (g_stopSignal != 0 && !options.evenWhenStopping) throw Interrupted{g_stopSignal};
    return result;
}

std::string RunChecked(const std::vector<std::string>& argv, const SubprocessOptions& options) {
    SubprocessResult result = RunSubprocess(argv, options);
    if (!result.Succeeded()) {
        std::string command;
        for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
        throw InksimError(command,
                          result.Describe() + (result.output.empty() ? "" : "\n") + result.output);
    }
    return result.output;
}

void CatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
}

bool StopRequested() {
    return g_stopSignal != 0;
}

}  // namespace inksim
