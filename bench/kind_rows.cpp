// Prints the kind table's rows that the benchmarks follow, one kind a line:
//
//   TAG CHUNK OFFSET_FROM_END
//
// so that bench/run-bench compares the writer with dd at the writer's own
// chunk and place, whatever the table says.
#include <cstdio>

#include "common/ModuleKinds.h"

int main() {
    for (const inkflash::ModuleKindInfo& info : inkflash::kModuleKinds) {
        std::printf("%s %d %u\n", info.tag, info.chunk, info.offsetFromEnd);
    }
    return 0;
}
