// Stands in for a platform whose tools write the eMMC with dd before the
// updater runs: two sectors of the gap before the first partition, one by
// `dd of=` (dd moves its output onto standard output with dup2) and one
// through a descriptor that the shell opened and dd inherited; then the real
// updater, with the arguments given, in this process.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// The preloads this process was started with: the fake e-ink driver takes
// LD_PRELOAD out of the environment, and the updater needs them back.
void RestorePreloads() {
    std::ifstream in("/proc/self/environ", std::ios::binary);
    const std::string environment((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    const std::string name = "LD_PRELOAD=";
    for (size_t at = 0; at < environment.size(); at = environment.find('\0', at) + 1) {
        if (environment.compare(at, name.size(), name) == 0) {
            setenv("LD_PRELOAD", environment.c_str() + at + name.size(), 1);
        }
        if (environment.find('\0', at) == std::string::npos) break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    const char* bytes = "yes inkflash | head -c 512 | ";
    const std::string of = std::string(bytes) +
                           "dd of=/dev/mmcblk0 bs=512 seek=100 iflag=fullblock "
                           "conv=notrunc,fsync status=none";
    const std::string inherited = std::string("yes dd | head -c 512 | ") +
                                  "dd bs=512 seek=101 iflag=fullblock conv=fsync status=none "
                                  "1<>/dev/mmcblk0";
    if (std::system(of.c_str()) != 0 || std::system(inherited.c_str()) != 0) return 3;
    RestorePreloads();
    execv(UPDATER, argv);
    return 4;
}
