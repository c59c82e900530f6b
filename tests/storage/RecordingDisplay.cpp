/*
 * Implements the text console's calls on one cursor and one growing message list, both shared by
 * the whole process. Drawing adds to both, so a test calls ResetScreen first to shed what earlier
 * ones left.
 */
#include "RecordingDisplay.h"

#include <cstdarg>
#include <cstdio>

#include "display/display.h"
#include "display/eink.h"

namespace inkflash::test {
namespace {
int g_x = 0, g_y = 0;
}  // namespace

std::vector<ScreenMessage>& ScreenMessages() {
    static std::vector<ScreenMessage> messages;
    return messages;
}

void ResetScreen(int x, int y) {
    ScreenMessages().clear();
    g_x = x;
    g_y = y;
}

}  // namespace inkflash::test

using inkflash::test::g_x;
using inkflash::test::g_y;

void epd_display(const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Stored before the cursor moves. Drawing "ab\nc" from (0, 0) records (0, 0) and leaves (1,
    // 1).
    inkflash::test::ScreenMessages().push_back({text, g_x, g_y});
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '\n') {
            g_x = 0;
            ++g_y;
        } else {
            ++g_x;
        }
    }
}

int epd_get_xpoint() {
    return g_x;
}
int epd_get_ypoint() {
    return g_y;
}
void epd_set_xypoint(int x, int y) {
    g_x = x;
    g_y = y;
}
