// Stands in for the updater in the panel tests: one line shown with a
// refresh of its band, then drawing the program never asks to refresh.
#include "display/display.h"
#include "display/eink.h"

int main() {
    eink_init();
    epd_display("shown\n");
    static char hidden[2048] = "hidden";
    display_char2fonts(hidden);
    eink_set_rect(300, 400, 50, 50, 0x0000);
    eink_deinit();
    return 0;
}
