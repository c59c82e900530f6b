// Runs one command and prints, on one line, its wall time in seconds, the peak
// resident size in KiB of it and the descendants it waited for, and its exit
// status (128 + signal when killed):
//
//   bench_run [--env NAME=VALUE]... [--log FILE] -- COMMAND [ARG...]
//
// --env applies to COMMAND alone (a preload must not reach this process: the
// fake e-ink driver's constructor takes LD_PRELOAD out of the environment).
// --log sends COMMAND's standard output and error to FILE, as they come.
// COMMAND reads /dev/null and runs in a process group of its own. It starts in
// this process's address space (posix_spawn), so its peak counts from this
// process's own resident size, about 3 MiB: below the updater's.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/Error.h"
#include "host/Process.h"

namespace {

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: bench_run [--env NAME=VALUE]... [--log FILE] -- COMMAND [ARG...]\n");
    std::exit(2);
}

struct Options {
    std::vector<std::string> env;
    const char* log = nullptr;
    char** command = nullptr;
    int length = 0;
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
    options.length = argc - i - 1;
    return options;
}

// The command's output goes to the log (else to standard output) as it comes.
FILE* OpenLog(const Options& options) {
    if (options.log == nullptr) return stdout;
    FILE* log = std::fopen(options.log, "w");
    if (log == nullptr) std::perror(options.log);
    return log;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = Parse(argc, argv);
    FILE* log = OpenLog(options);
    if (log == nullptr) {
        std::printf("%.6f %ld %d\n", 0.0, 0L, 126);
        return 0;
    }
    inkflash::host::ProcessOptions run;
    run.environmentChanges = options.env;
    run.oneOutput = true;
    run.echo = log;
    const inkflash::host::ProcessResult r =
        inkflash::host::RunProcess({options.command, options.command + options.length}, run);
    if (!r.failedCall.empty()) {
        std::fprintf(log, "%s: %s\n", options.command[0],
                     inkflash::host::SystemReason(r.startError).c_str());
    }
    if (log != stdout) std::fclose(log);
    const int code = r.signalled ? 128 + r.signal : r.exitStatus;
    std::printf("%.6f %ld %d\n", r.seconds, r.peakRssKiB, code);
    return 0;
}
