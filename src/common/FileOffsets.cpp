// Positions on the eMMC reach 4 GiB, also on the 32-bit target, whose lseek
// refuses anything past 2 GiB unless the build asks for 64-bit offsets
// (_FILE_OFFSET_BITS=64, set for every target). A build without it stops here.
#include <sys/types.h>

static_assert(sizeof(off_t) == 8, "64-bit file offsets are required (_FILE_OFFSET_BITS=64)");
