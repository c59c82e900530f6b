// Running a program with its output captured: no shell in between, both pipes
// drained together, and a time limit that ends the whole process group.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace inkflash::test {

struct ProcessResult {
    int exitStatus = -1;  // the exit code; -1 when the process did not exit
    bool signalled = false;
    int signal = 0;
    bool timedOut = false;  // killed at the time limit (then also signalled)
    std::string out;
    std::string err;
    double seconds = 0;

    // "exit 1", "signal 9 (time limit)": for failure messages.
    std::string Describe() const;
};

struct ProcessOptions {
    // The whole environment as NAME=VALUE; nullopt inherits this process's.
    std::optional<std::vector<std::string>> environment;
    double timeoutSeconds = 120;
};

// argv[0] is looked up on PATH. Standard input is /dev/null. A program that
// cannot be started gives exit status 127 and the reason on `err`.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace inkflash::test
