// inksim's command line: `inksim run` and `inksim demo`.
#pragma once

#include <string>
#include <vector>

#include "tools/common/OptionList.h"

namespace inksim {

// args without the program name; the exit status.
int RunInksim(const std::vector<std::string>& args);

// The commands and options of the command line, for the manual page's check.
std::vector<tools::CommandOptions> InksimCommandLine();

}  // namespace inksim
