// Whole files and byte ranges of files, as std::string of raw bytes. Every
// failure ends the test program with a message: a test that cannot read its
// own fixtures has nothing to say.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace inkflash::test {

std::string ReadFile(const std::string& path);
// At most `length` bytes from `offset`; fewer only at the end of the file.
std::string ReadRange(const std::string& path, uint64_t offset, size_t length);
// Replaces the file's content (creating it).
void WriteFile(const std::string& path, std::string_view bytes);
// Writes in place at `offset`; the rest of the file stays as it is.
void WriteAt(const std::string& path, uint64_t offset, std::string_view bytes);
bool Exists(const std::string& path);

// Dies with `what` and the current errno's text.
[[noreturn]] void Die(const std::string& what);

}  // namespace inkflash::test
