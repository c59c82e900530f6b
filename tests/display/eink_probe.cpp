// Brings the screen up, shows one message and closes it again: a program for
// running the display layer with the fake driver preloaded.
#include <cstdio>
#include <cstdlib>

#include "display/eink.h"

int main(int argc, char** argv) {
    printf("eink_init = %d\n", eink_init());
    epd_display("%s", argc > 1 ? argv[1] : "Hello");
    fflush(stdout);
    // What a child started through the shell inherits.
    if (system("echo \"child LD_PRELOAD=[$LD_PRELOAD]\"") != 0) return 2;
    printf("eink_deinit = %d\n", eink_deinit());
    return 0;
}
