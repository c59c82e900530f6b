#include "display/eink.h"

#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/BoardPaths.h"
#include "display/display.h"

namespace {

// The text console's cell, as its wrap and refresh rules take it.
constexpr int kCellWidth = 12;
constexpr int kCellHeight = 22;
constexpr size_t kMessageSize = 2048;
// eink_mask marks the panel this system drives, whatever the driver reports.
constexpr int kPanelLastColumn = 599;
constexpr int kPanelLastRow = 799;

// Requests 260 and 261 read the first 16 bytes, request 146 all 20.
struct RefreshRecord {
    int32_t x, y, w, h;
};
struct LutRefreshRecord {
    RefreshRecord area;
    int32_t lut;
};
static_assert(sizeof(RefreshRecord) == 16 && sizeof(LutRefreshRecord) == 20,
              "refresh record layout");

// eink_mask reads the pixels as 32-bit words.
typedef uint32_t __attribute__((may_alias)) PixelWord;

}  // namespace

static int fb = -1;
static uint16_t* map = nullptr;
static int buff_size = 0;
static int EINK_WIDTH = 0;
static int EINK_HEIGHT = 0;
static int scr_width = 0;
static int scr_height = 0;
static int iv_x0 = -1;
static int iv_y0 = -1;
static int iv_xn = -1;
static int iv_yn = -1;

namespace {

int close_framebuffer(int outcome) {
    close(fb);
    fb = -1;
    return outcome;
}

// In 64 bits: the driver's 32-bit fields multiplied in 32 bits wrap from
// 2^28 pixels on, and a short mapping would be drawn past its end.
uint64_t frame_bytes(const fb_var_screeninfo& info) {
    return static_cast<uint64_t>(info.xres) * info.yres * (info.bits_per_pixel / 8);
}

// All drawing writes 16-bit pixels, so another depth leaves the framebuffer
// closed; the mapping's length must fit its signed 32-bit variable.
bool drawable_geometry(const fb_var_screeninfo& info) {
    return info.bits_per_pixel == 16 && frame_bytes(info) <= static_cast<uint64_t>(INT_MAX);
}

// Negative rows and columns are taken as 0, so that the driver is never asked
// to refresh left of or above the panel.
int mark_coordinate(long long value) {
    return static_cast<int>(std::clamp(value, 0LL, static_cast<long long>(INT_MAX)));
}

void empty_dirty_rectangle() {
    iv_x0 = iv_y0 = iv_xn = iv_yn = -1;
}

bool fits_int32(long long value) {
    return value >= INT_MIN && value <= INT_MAX;
}

// Sums in 64 bits: a rectangle whose end overflows 32 bits is refused too.
bool area_on_screen(long long x, long long y, long long w, long long h) {
    return fits_int32(x) && fits_int32(y) && fits_int32(w) && fits_int32(h) &&
           x + w <= EINK_WIDTH && y + h <= EINK_HEIGHT;
}

// The LUT number travels only with the LUT request, in the 20-byte record.
void request_area(unsigned long request, long long x, long long y, long long w, long long h,
                  int32_t lut = 0) {
    if (fb < 0) return;
    if (!area_on_screen(x, y, w, h)) {
        puts("over flow");
        return;
    }
    LutRefreshRecord record{{static_cast<int32_t>(x), static_cast<int32_t>(y),
                             static_cast<int32_t>(w), static_cast<int32_t>(h)},
                            lut};
    ioctl(fb, request, &record);
}

// End (exclusive) of a run that starts at `start`, cut at the screen's edge.
long long end_on_screen(int start, int size, int limit) {
    return std::min(static_cast<long long>(start) + size, static_cast<long long>(limit));
}

uint16_t* pixel_at(long long x, long long y) {
    return map + static_cast<size_t>(y) * static_cast<size_t>(EINK_WIDTH) + static_cast<size_t>(x);
}

}  // namespace

static void eink_set_iv_topleft(long long y, long long x) {
    if (fb < 0) return;
    int row = mark_coordinate(y), column = mark_coordinate(x);
    if (iv_x0 == -1 || iv_x0 > column) iv_x0 = column;
    if (iv_y0 == -1 || iv_y0 > row) iv_y0 = row;
}

static void eink_set_iv_bottomright(long long y, long long x) {
    if (fb < 0) return;
    int row = mark_coordinate(y), column = mark_coordinate(x);
    if (iv_xn == -1 || iv_xn < column) iv_xn = column;
    if (iv_yn == -1 || iv_yn < row) iv_yn = row;
}

int eink_init() {
    // Nothing uses the earlier mapping once a new one is in place.
    if (fb >= 0) eink_deinit();
    fb = open(inkflash::kFramebufferDevice, O_RDWR);
    if (fb < 0) {
        fb = -1;
        return -1;
    }
    fb_var_screeninfo info;
    memset(&info, 0, sizeof info);
    if (ioctl(fb, FBIOGET_VSCREENINFO, &info) != 0) return close_framebuffer(-2);
    EINK_WIDTH = scr_width = static_cast<int>(info.xres);
    EINK_HEIGHT = scr_height = static_cast<int>(info.yres);
    if (!drawable_geometry(info)) return close_framebuffer(-2);
    buff_size = static_cast<int>(frame_bytes(info));
    void* mapped =
        mmap(nullptr, static_cast<size_t>(buff_size), PROT_READ | PROT_WRITE, MAP_SHARED, fb, 0);
    if (mapped == MAP_FAILED) return close_framebuffer(-3);
    map = static_cast<uint16_t*>(mapped);
    ioctl(fb, EINK_REQ_INIT, 0);
    epb_textfont_init(map, static_cast<unsigned int>(scr_width), scr_height);
    eink_update(1);
    return 0;
}

int eink_deinit() {
    if (fb < 0) return -1;
    munmap(map, static_cast<size_t>(buff_size));
    close(fb);
    fb = -1;
    return 1;
}

void eink_update(int full) {
    if (fb < 0) return;
    if (full != 0) {
        ioctl(fb, EINK_REQ_FULL_REFRESH, 1);
    } else if (iv_x0 != -1) {
        int r = iv_y0 % 4;
        if (r != 0) iv_y0 -= r;
        request_area(EINK_REQ_AREA_REFRESH, iv_x0, iv_y0, static_cast<long long>(iv_xn) - iv_x0 + 1,
                     static_cast<long long>(iv_yn) - iv_y0 + 1);
    }
    empty_dirty_rectangle();
}

void eink_update_area(int x, int y, int w, int h) {
    request_area(EINK_REQ_AREA_REFRESH, x, y, w, h);
}

void eink_update_area_DU_mode(int x, int y, int w, int h) {
    request_area(EINK_REQ_AREA_REFRESH_DU, x, y, w, h);
}

void eink_update_area_lut(int x, int y, int w, int h, int lut) {
    request_area(EINK_REQ_AREA_REFRESH_LUT, x, y, w, h, lut);
}

void auto_lut_enable(int enable) {
    if (fb < 0) return;
    ioctl(fb, enable != 0 ? EINK_REQ_AUTO_LUT_ON : EINK_REQ_AUTO_LUT_OFF, 0);
}

int get_screen_width() {
    return fb < 0 ? 0 : scr_width;
}

int get_screen_height() {
    return fb < 0 ? 0 : scr_height;
}

void epd_display(const char* format, ...) {
    if (fb < 0) return;
    char message[kMessageSize] = {};
    va_list args;
    va_start(args, format);
    // A longer message is cut to what the buffer holds.
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    const long long x0 = epd_get_xpoint(), y0 = epd_get_ypoint();
    display_char2fonts(message);
    const long long x1 = epd_get_xpoint(), y1 = epd_get_ypoint();
    long long w = x1 != x0 ? kCellWidth * (x1 - x0) : scr_width;
    if (w < 0) w = scr_width;
    long long h = y1 != y0 ? kCellHeight * (y1 - y0) : kCellHeight;
    long long x = w == scr_width ? 0 : kCellWidth * x0;
    long long y = kCellHeight * y0;
    request_area(EINK_REQ_AREA_REFRESH, x, y, w, h);
}

void eink_drawpixel(int x, int y, uint16_t value) {
    if (fb < 0 || x < 0 || x > EINK_WIDTH - 1 || y < 0 || y > EINK_HEIGHT - 1) return;
    *pixel_at(x, y) = value;
    eink_set_iv_topleft(y, x);
    eink_set_iv_bottomright(y, x);
}

// Columns and rows left of or above the screen are dropped by eink_drawpixel;
// the loops start at 0 rather than walk through them.
int eink_set_rect(int x, int y, int w, int h, uint16_t value) {
    if (fb < 0) return 0;
    const long long x_end = end_on_screen(x, w, EINK_WIDTH);
    const long long y_end = end_on_screen(y, h, EINK_HEIGHT);
    for (int i = std::max(x, 0); i < x_end; ++i) {
        for (int j = std::max(y, 0); j < y_end; ++j) eink_drawpixel(i, j, value);
    }
    return 0;
}

void draw_rect(unsigned x, unsigned y, unsigned w, unsigned h, uint16_t value) {
    if (fb < 0) return;
    if (static_cast<uint64_t>(x) + w > static_cast<unsigned>(EINK_WIDTH) ||
        static_cast<uint64_t>(y) + h > static_cast<unsigned>(EINK_HEIGHT)) {
        puts("over flow");
        return;
    }
    for (unsigned row = y; row < y + h; ++row) std::fill_n(pixel_at(x, row), w, value);
}

namespace {

// Only the image's pixels that land on the screen are read.
void copy_image(int x, int y, int w, int h, const uint16_t* data) {
    const long long x_end = end_on_screen(x, w, EINK_WIDTH);
    const long long y_end = end_on_screen(y, h, EINK_HEIGHT);
    for (long long i = std::max(x, 0); i < x_end; ++i) {
        for (long long j = std::max(y, 0); j < y_end; ++j) {
            eink_drawpixel(static_cast<int>(i), static_cast<int>(j), data[(j - y) * w + (i - x)]);
        }
    }
}

// One column and one row beyond the area, but never beyond the screen.
void mark_area_with_margin(long long x, long long y, long long w, long long h) {
    eink_set_iv_topleft(y, x);
    eink_set_iv_bottomright(std::min(y + h, EINK_HEIGHT - 1LL), std::min(x + w, EINK_WIDTH - 1LL));
}

}  // namespace

void eink_drawarea(int x, int y, int w, int h, const uint16_t* data) {
    if (fb < 0) return;
    copy_image(x, y, w, h, data);
    mark_area_with_margin(x, y, w, h);
}

void eink_drawarea_ex(int x, int y, int w, int h, const uint16_t* data) {
    if (fb < 0) return;
    copy_image(x, y, w, h, data);
    eink_set_iv_topleft(y, x);
    eink_set_iv_bottomright(static_cast<long long>(y) + h - 1, static_cast<long long>(x) + w - 1);
    printf("eink_drawarea: %d, %d, %d, %d\n", iv_x0, iv_y0, iv_xn, iv_yn);
}

void eink_con_area(int x, int y, int w, int h) {
    if (fb < 0) return;
    const long long x_end = end_on_screen(x, w, EINK_WIDTH);
    const long long y_end = end_on_screen(y, h, EINK_HEIGHT);
    for (long long i = std::max(x, 0); i < x_end; ++i) {
        for (long long j = std::max(y, 0); j < y_end; ++j) *pixel_at(i, j) ^= 0xFFFF;
    }
    mark_area_with_margin(x, y, w, h);
}

void eink_set_screen(uint16_t value) {
    if (fb < 0) return;
    memset(map, value & 0xFF, static_cast<size_t>(buff_size));
    eink_set_iv_topleft(0, 0);
    eink_set_iv_bottomright(EINK_HEIGHT - 1, EINK_WIDTH - 1);
}

// Eight 4-bit fields a word, each halved and moved half-way toward the level;
// no field's sum exceeds 14, so nothing carries into the next.
int eink_mask(uint32_t level) {
    if (fb < 0) return 0;
    const uint32_t addend = ((level >> 1) & ~0x8u) * 0x01010101u;
    PixelWord* words = reinterpret_cast<PixelWord*>(map);
    const size_t count = static_cast<size_t>(buff_size) / 4;
    for (size_t i = 0; i < count; ++i) words[i] = ((words[i] >> 1) & 0x77777777u) + addend;
    iv_x0 = 0;
    iv_y0 = 0;
    iv_xn = kPanelLastColumn;
    iv_yn = kPanelLastRow;
    return 0;
}
