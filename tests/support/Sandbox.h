// For in-process tests that use the device's fixed paths: they run inside a
// device sandbox (inkflash_add_gtest(... SANDBOXED ...)) and must make sure
// of it before touching /dev, /sys or /mnt.
#pragma once

#include <cstdint>

namespace inkflash::test {

bool InsideSandbox();
// Ends the program at once, before anything is touched, when not inside.
void RequireSandbox();
// Gives the sandbox's whole-eMMC file `bytes` bytes (sparse) and writes the
// matching sector count to /sys/block/mmcblk0/size.
void ResizeEmmc(uint64_t bytes);

}  // namespace inkflash::test
