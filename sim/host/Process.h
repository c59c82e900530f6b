// Running a program with its output captured: no shell in between, its own
// process group, and a time limit or a request to stop that ends all of it.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace inkflash::host {

struct ProcessResult {
    int exitStatus = -1;  // the exit code; -1 when the process did not exit
    bool signalled = false;
    int signal = 0;
    bool timedOut = false;  // ended at the time limit
    bool stopped = false;   // ended, or not started, because a stop was asked for
    std::string out;        // with `oneOutput`, standard error too, as interleaved
    std::string err;
    double seconds = 0;
    long peakRssKiB = 0;  // of the program and the descendants it waited for
    // When it could not be started: the call that failed ("pipe",
    // "posix_spawn") and its error; the exit status is then 127.
    std::string failedCall;
    int startError = 0;

    bool Succeeded() const { return exitStatus == 0; }
    // "exit 1", "signal 9 (time limit)": for failure messages.
    std::string Describe() const;
};

struct ProcessOptions {
    // The whole environment as NAME=VALUE; nullopt inherits this process's.
    std::optional<std::vector<std::string>> environment;
    // NAME=VALUE set or replaced over that environment.
    std::vector<std::string> environmentChanges;
    // Standard output and error on one pipe, as on a console.
    bool oneOutput = false;
    FILE* echo = nullptr;       // where the output also goes as it comes
    double timeoutSeconds = 0;  // 0: none
    // At the time limit the group gets SIGTERM first (so that the sandbox's
    // own clean-up runs) and SIGKILL this much later; 0: SIGKILL at once.
    double graceSeconds = 0;
    // A descendant may keep the pipes open after the program has ended: this
    // long at most; 0: until they close.
    double afterExitSeconds = 0;
    // Asked now and then; true ends the process group with SIGKILL.
    std::function<bool()> stopRequested;
};

// argv[0] is looked up on PATH. Standard input is /dev/null; the signals the
// child starts with are the default ones, none blocked.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Sets NAME=VALUE in `environment`, replacing an entry of the same name.
void SetVariable(std::vector<std::string>& environment, const std::string& assignment);
// The words of a command line, joined by blanks (for messages).
std::string CommandLine(const std::vector<std::string>& argv);

}  // namespace inkflash::host
