// What `inksim --version` says: the project's version and the commit the
// build came from.
#pragma once

#include <string>

namespace inksim {

// "inksim 0.1, commit 1a2b...".
std::string VersionText();

}  // namespace inksim
