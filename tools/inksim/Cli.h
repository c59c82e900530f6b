// inksim's command line: `inksim run` and `inksim demo`.
#pragma once

#include <string>
#include <vector>

namespace inksim {

// args without the program name; the exit status.
int RunInksim(const std::vector<std::string>& args);

}  // namespace inksim
