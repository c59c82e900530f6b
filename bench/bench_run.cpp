// Runs one command and prints, on one line, its wall time in seconds, the peak
// resident size in KiB of it and the descendants it waited for, and its exit
// status (128 + signal when killed):
//
//   bench_run [--env NAME=VALUE]... [--log FILE] -- COMMAND [ARG...]
//
// --env applies to COMMAND alone (a preload must not reach this process: the
// fake e-ink driver's constructor takes LD_PRELOAD out of the environment).
// --log sends COMMAND's standard output and error to FILE.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Usage() {
    std::fprintf(stderr, "usage: bench_run [--env NAME=VALUE]... [--log FILE] -- COMMAND [ARG...]\n");
    std::exit(2);
}

struct Options {
    std::vector<std::string> env;
    const char* log = nullptr;
    char** command = nullptr;
};

Options Parse(int argc, char** argv) {
    Options options;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
        if (i + 1 >= argc) Usage();
        if (std::strcmp(argv[i], "--env") == 0 && std::strchr(argv[i + 1], '=') != nullptr) {
            options.env.emplace_back(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--log") == 0) {
            options.log = argv[i + 1];
        } else {
            Usage();
        }
    }
    if (i + 1 >= argc) Usage();
    options.command = argv + i + 1;
    return options;
}

[[noreturn]] void RunChild(const Options& options) {
    for (const std::string& entry : options.env) putenv(const_cast<char*>(entry.c_str()));
    if (options.log != nullptr) {
        const int fd = open(options.log, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) {
            std::perror(options.log);
            _exit(126);
        }
        close(fd);
    }
    execvp(options.command[0], options.command);
    std::perror(options.command[0]);
    _exit(127);
}

double Now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = Parse(argc, argv);
    const double start = Now();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) RunChild(options);
    int status = 0;
    rusage usage = {};
    if (wait4(child, &status, 0, &usage) < 0) {
        std::perror("wait4");
        return 1;
    }
    const double seconds = Now() - start;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("%.6f %ld %d\n", seconds, usage.ru_maxrss, code);
    return 0;
}
