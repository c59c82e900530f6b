// Text console: the 12 x 22 font, the text cursor and glyph rendering.
#pragma once

#include <cstdint>

// Font descriptor, laid out as the kernel's console font descriptor, and named
// as it is there.
struct font_desc {  // NOLINT(readability-identifier-naming)
    int idx;
    const char* name;
    int width;
    int height;
    const void* data;
    int pref;
};

extern const font_desc* use_font;
extern int curr_xpoint;
extern int curr_ypoint;

// Starts the console on `buffer` (16-bit pixels, `width` per row): clears it
// to white and puts the cursor at the top left. Always 1.
int epb_textfont_init(uint16_t* buffer, unsigned int width, int height);
int epd_get_xpoint();
int epd_get_ypoint();
void epd_set_xypoint(int x, int y);
// Renders the zero-terminated text of a buffer of at least 2048 bytes. Always 1.
int display_char2fonts(const char* text);
