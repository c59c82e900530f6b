// A package read only through its trusted block list: every block is read
// from the card, hashed and compared with its entry before a byte of it is
// handed on. A child process reads and checks the next blocks while the
// caller writes the current ones; only checked blocks are handed on.
#pragma once

#include <cstdint>
#include <cstdio>

#include "package/BlockList.h"

namespace inkflash {

// Called, in the caller's process, for the first block that does not match
// (or cannot be read whole). Must not return.
using BlockMismatchHandler = void (*)(int64_t block);

// A read-only stream over the package open at `fd` (taken over, closed with
// the stream), `list.packageLength` bytes long whatever the file's length.
// nullptr when no stream can be made (fd closed).
FILE* OpenVerifiedStream(int fd, BlockList list, BlockMismatchHandler onMismatch);

}  // namespace inkflash
