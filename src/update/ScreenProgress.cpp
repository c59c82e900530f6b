#include "update/ScreenProgress.h"

#include "display/display.h"
#include "display/eink.h"

namespace inkflash {

void ScreenProgress::Started(int) {}

// Percentages are drawn over each other at one place: the cursor goes back
// after each, so the final 100%! lands on the last of them.
void ScreenProgress::ChunkVerified(int index, int chunks) {
    const int percent = index * 100 / chunks;
    if (!m_started) {
        m_started = true;
        m_lastPercent = percent;
    }
    if (percent == m_lastPercent) return;
    m_lastPercent = percent;
    const int x = epd_get_xpoint();
    const int y = epd_get_ypoint();
    epd_display("%d%%", percent);
    epd_set_xypoint(x, y);
}

void ScreenProgress::Mismatch() {
    epd_display(
        "!!!!!!!!!!!!!!!!!!!!!!!!!!!\n!  ERROR: data not same!  !\n"
        "!!!!!!!!!!!!!!!!!!!!!!!!!!!\n");
}

void ScreenProgress::Done() {
    epd_display("100%%!\n");
}

ScreenProgress& ProcessScreenProgress() {
    static ScreenProgress progress;
    return progress;
}

}  // namespace inkflash
