// The inkpkg commands. Each prints its result on `out` (text, or JSON when
// asked), throws ToolError when it cannot do its work, and returns the exit
// status.
#pragma once

#include <ostream>
#include <string>

namespace inkpkg {

struct Output {
    std::ostream& out;
    std::ostream& err;
    bool json = false;
    // A progress line on `err`; only when it is a terminal.
    bool progress = false;
};

int InfoCommand(const std::string& device, const Output& output);

}  // namespace inkpkg
