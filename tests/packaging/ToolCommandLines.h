// Both tools' command lines, for the tests that hold their manual pages and
// their completion to them.
#pragma once

#include <string>
#include <vector>

#include "tools/common/OptionList.h"

// Both tools' Cli.h have the same name; these are their lists.
namespace inkpkg {
std::vector<tools::CommandOptions> InkpkgCommandLine();
}
namespace inksim {
std::vector<tools::CommandOptions> InksimCommandLine();
}

namespace inkflash::test {

struct ToolCommandLine {
    const char* name;
    std::vector<tools::CommandOptions> (*commandLine)();
};

inline const ToolCommandLine kToolCommandLines[] = {{"inkpkg", &inkpkg::InkpkgCommandLine},
                                                    {"inksim", &inksim::InksimCommandLine}};

}  // namespace inkflash::test
