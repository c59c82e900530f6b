// Whole files and sparse copies; failures throw InksimError naming the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace inksim {

std::string ReadFile(const std::string& path);
// At most `length` bytes from `offset`; fewer at the end of the file.
std::string ReadRange(const std::string& path, uint64_t offset, size_t length);
void WriteFile(const std::string& path, const std::string& bytes);
bool Exists(const std::string& path);
uint64_t FileSize(const std::string& path);
// Copies `from` to `to` (replacing it) with the holes of `from` left holes,
// so that a mostly empty eMMC image of gigabytes copies in moments.
void CopySparse(const std::string& from, const std::string& to);
// Names in a folder, sorted, without "." and "..".
std::vector<std::string> FolderEntries(const std::string& folder);
void MakeFolders(const std::string& path);
void RemoveTree(const std::string& path);
std::string AbsolutePath(const std::string& path);

}  // namespace inksim
