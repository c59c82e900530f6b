// Whole files (host/Files.h) and sparse copies; failures throw naming the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/Files.h"

namespace inksim {

using inkflash::host::FileSize;
using inkflash::host::FolderEntries;
using inkflash::host::MakeFolders;
using inkflash::host::ReadFile;
using inkflash::host::ReadKeyValues;
using inkflash::host::ReadRange;
using inkflash::host::RemoveTree;
using inkflash::host::Resolves;
using inkflash::host::WriteFile;

// Copies `from` to `to` (replacing it) with the holes of `from` left holes,
// so that a mostly empty eMMC image of gigabytes copies in moments. A
// request to stop ends the copy (Interrupted) at the next MiB, but for the
// copy that gives a user's image back.
enum class CopyStops { WhenAsked, Never };
void CopySparse(const std::string& from, const std::string& to,
                CopyStops stops = CopyStops::WhenAsked);
std::string AbsolutePath(const std::string& path);

}  // namespace inksim
