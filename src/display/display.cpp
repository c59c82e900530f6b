/*
 * Draws text into a 16-bit pixel buffer as a grid of character cells. epb_textfont_init comes
 * first: it stores the buffer and its size, picks the font and homes the cursor.
 * display_char2fonts then walks a copy of the text, drawing at the shared cursor and stepping it.
 * The cursor outlives the call, so later text continues there unless epd_set_xypoint moves it.
 */
#include "display/display.h"

#include <cstddef>
#include <cstring>

#include "display/font_sun12-22.h"

namespace {

// The wrap rule counts cells of this width, whatever the font.
constexpr unsigned kCellWidth = 12;
constexpr size_t kPrintBufferSize = 2048;

}  // namespace

const font_desc* use_font = nullptr;
// Column and row in cells, not pixels.
int curr_xpoint = 0;
int curr_ypoint = 0;

static uint16_t* display_buf = nullptr;
static unsigned int pd_width = 0;
static int pd_height = 0;
static char print_buf[kPrintBufferSize];

namespace {

// Text beyond the last whole cell of a row or below the last whole row is not
// drawn, so nothing outside the buffer is ever written.
bool cell_fits(int column, int row) {
    // Tested first because use_font starts out null too.
    if (display_buf == nullptr) return false;
    const long long width = use_font->width, height = use_font->height;
    return column >= 0 && row >= 0 && (column + 1LL) * width <= pd_width &&
           (row + 1LL) * height <= pd_height;
}

void draw_glyph(unsigned char c, int column, int row) {
    const auto width = static_cast<size_t>(use_font->width);
    const auto height = static_cast<size_t>(use_font->height);
    // Glyph rows are padded to whole bytes: 12 pixels take 2, so 22 rows take 44 and 'A' (65)
    // starts at byte 2860.
    const size_t row_bytes = (width + 7) / 8;
    const unsigned char* glyph = static_cast<const unsigned char*>(use_font->data) +
                                 static_cast<size_t>(c) * height * row_bytes;
    for (size_t r = 0; r < height; ++r) {
        uint16_t* run = display_buf +
                        (static_cast<size_t>(row) * height + r) * static_cast<size_t>(pd_width) +
                        static_cast<size_t>(column) * width;
        const unsigned char* bits = glyph + r * row_bytes;
        for (size_t j = 0; j < width; ++j)
            run[j] = (bits[j / 8] >> (7 - j % 8) & 1) ? 0x0000 : 0xFFFF;
    }
}

// The cursor may have been set anywhere; stepping it must not overflow.
int next(int cell) {
    return static_cast<int>(static_cast<unsigned>(cell) + 1u);
}

void string_to_fontpoint(const char* text) {
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != 0; ++c) {
        if (*c == '\n') {
            curr_xpoint = 0;
            curr_ypoint = next(curr_ypoint);
            continue;
        }
        if (cell_fits(curr_xpoint, curr_ypoint)) draw_glyph(*c, curr_xpoint, curr_ypoint);
        curr_xpoint = next(curr_xpoint);
        // At 600 pixels, 600 / 12 = 50, so stepping past column 49 wraps; a column still negative
        // is huge as unsigned and wraps too.
        if (static_cast<unsigned>(curr_xpoint) >= pd_width / kCellWidth) {
            curr_xpoint = 0;
            curr_ypoint = next(curr_ypoint);
        }
    }
}

}  // namespace

int epb_textfont_init(uint16_t* buffer, unsigned int width, int height) {
    use_font = &font_sun_12x22;
    display_buf = buffer;
    curr_xpoint = 0;
    curr_ypoint = 0;
    pd_width = width;
    pd_height = height;
    // A negative height would become a huge size_t.
    if (height > 0)
        memset(buffer, 0xFF, static_cast<size_t>(width) * static_cast<size_t>(height) * 2);
    return 1;
}

int epd_get_xpoint() {
    return curr_xpoint;
}

int epd_get_ypoint() {
    return curr_ypoint;
}

void epd_set_xypoint(int x, int y) {
    curr_xpoint = x;
    curr_ypoint = y;
}

int display_char2fonts(const char* text) {
    // Reads all 2048 bytes however short the text is; the terminator below then leaves at most
    // 2047 characters.
    memcpy(print_buf, text, kPrintBufferSize);
    print_buf[kPrintBufferSize - 1] = 0;
    string_to_fontpoint(print_buf);
    return 1;
}
