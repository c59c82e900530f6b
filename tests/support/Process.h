// Running a program with its output captured (host/Process.h), with the
// tests' defaults: standard output and error apart, a time limit that ends
// the whole process group, SIGTERM first.
#pragma once

#include <string>
#include <vector>

#include "host/Process.h"

namespace inkflash::test {

using host::ProcessResult;

struct ProcessOptions : host::ProcessOptions {
    ProcessOptions() {
        timeoutSeconds = 120;
        graceSeconds = 3;
        afterExitSeconds = 2;
    }
};

// A program that cannot be started gives exit status 127 and the reason on `err`.
inline ProcessResult RunProcess(const std::vector<std::string>& argv,
                                const ProcessOptions& options = {}) {
    return host::RunProcess(argv, options);
}

}  // namespace inkflash::test
