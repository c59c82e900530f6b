// The inkpkg command line: parses the arguments, runs one command and turns
// its errors into "inkpkg: FILE: REASON" lines and a non-zero exit status.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "tools/common/OptionList.h"

namespace inkpkg {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFindings = 1;  // check: the package is not clean
constexpr int kExitFailure = 2;   // usage errors, unreadable or refused input

// `args` without the program name. `progress` allows a progress line on
// `err` (the caller knows whether it is a terminal). `in` is what "-" reads
// where a command takes it for a file.
int RunInkpkg(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
              bool progress = false, std::istream* in = nullptr);

// The commands and options of the command line, for the manual page's check.
std::vector<tools::CommandOptions> InkpkgCommandLine();

}  // namespace inkpkg
