// A target program that reports how it was started: its arguments (in hex,
// so any byte survives), whether the probe library was preloaded into it,
// whether it sits inside the device sandbox, and one variable.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern "C" const char* inkflash_probe_preloaded() __attribute__((weak));

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        std::printf("arg:");
        for (const char* p = argv[i]; *p != '\0'; ++p) {
            std::printf("%02x", static_cast<unsigned char>(*p));
        }
        std::printf("\n");
    }
    std::printf("preloaded=%s\n", inkflash_probe_preloaded ? inkflash_probe_preloaded() : "no");
    std::printf("sandbox=%s\n", access("/dev/.inkflash-sandbox", F_OK) == 0 ? "yes" : "no");
    const char* value = std::getenv("PROBE_VALUE");
    std::printf("PROBE_VALUE=%s\n", value != nullptr ? value : "(unset)");
    return argc;
}
