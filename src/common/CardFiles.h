// Files that the update card names: the package, wfconf.ini and the waveform
// files. The card is outside input, so none of them may make a start wait.
#pragma once

#include <cstdio>

namespace inkflash {

constexpr int kNotRegularFile = -2;

// Opens `path` with `flags` without waiting (a FIFO without a writer, a device
// that waits for its line) and keeps it only when it is a regular file, the
// descriptor blocking again. -1 when it cannot be opened (errno set);
// kNotRegularFile when it is anything else (closed again).
[[nodiscard]] int OpenRegularFile(const char* path, int flags);

// The console line for a card file that is not a regular file.
void PrintNotRegularFile(const char* path);

// The package, opened for reading only as a stream; nullptr when it
// cannot be opened or is no regular file (then with the line above).
[[nodiscard]] FILE* OpenPackageStream(const char* path);

}  // namespace inkflash
