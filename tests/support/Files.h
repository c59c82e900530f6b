// Whole files and byte ranges of files, as std::string of raw bytes
// (host/Files.h). A failure throws, and the test fails with its message; Die
// ends the test program where nothing can go on.
#pragma once

#include <string>

#include "host/Files.h"

namespace inkflash::test {

using host::Exists;
using host::ReadFile;
using host::ReadRange;
using host::RemoveTree;
using host::TempFolder;
using host::WriteAt;
using host::WriteFile;

// Dies with `what` and the current errno's text.
[[noreturn]] void Die(const std::string& what);

}  // namespace inkflash::test
