// A modelled device as a descriptor is, not as the path it was opened by: a
// descriptor that dup, dup2, dup3 or fcntl made, one opened by another name
// and one inherited across exec are the device their node is. Shared by the
// in-process fault injector and the preloaded power model.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

namespace inkflash::fault {

// A block node is its device number; a board whose devices are files has
// them as the file's device and inode. Anything else is no device.
bool SameDevice(const struct stat64& node, const struct stat64& st);

// The path among `paths` whose node is what `st` describes; null when none.
// Each path is looked up anew: the partitioning tool makes the partitions'
// nodes afresh, and a test lays out its files after naming them.
const std::string* DeviceNamed(const struct stat64& st, const std::vector<std::string>& paths);

}  // namespace inkflash::fault
