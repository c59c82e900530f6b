/*
 * Aborts without unwinding, so no destructors run; errno must still be the failed call's on entry.
 */
#include "tests/support/Files.h"

#include <cstdio>
#include <cstdlib>

#include "host/Error.h"

namespace inkflash::test {

void Die(const std::string& what) {
    std::fprintf(stderr, "inkflash test support: %s: %s\n", what.c_str(),
                 host::SystemReason().c_str());
    std::abort();
}

}  // namespace inkflash::test
