/*
 * Guards in-process tests that use the device's fixed paths by looking for a marker file, and
 * changes the eMMC file's size only after that guard has passed.
 */
#include "tests/support/Sandbox.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/BoardPaths.h"
#include "common/ModuleKinds.h"
#include "tests/support/Files.h"

namespace inkflash::test {

namespace {
constexpr const char* kSandboxMarker = "/dev/.inkflash-sandbox";
}

bool InsideSandbox() {
    return access(kSandboxMarker, F_OK) == 0;
}

void RequireSandbox() {
    if (InsideSandbox()) return;
    std::fprintf(stderr,
                 "inkflash test support: %s is missing: this test touches the device's fixed "
                 "paths and runs only inside the device sandbox\n",
                 kSandboxMarker);
    std::abort();
}

void ResizeEmmc(uint64_t bytes) {
    RequireSandbox();
    if (truncate(kWholeEmmc, static_cast<off_t>(bytes)) != 0)
        Die(std::string("truncate ") + kWholeEmmc);
    // The division drops a partial sector, so the count matches the file only when `bytes` is a
    // multiple of kSectorSize.
    WriteFile(kSectorCountAttribute, std::to_string(bytes / kSectorSize) + "\n");
}

}  // namespace inkflash::test
