// epd_display on a small screen: arbitrary bytes at arbitrary cursor
// positions never write outside the framebuffer. The driver is stood in for
// here: the mapping lies between two guard pages, its end against the upper
// one, and the slack before it is a canary checked after every input.
//
// Runs only inside the device sandbox: eink_init opens /dev/fb0.
#include <linux/fb.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/display.h"
#include "display/eink.h"

extern "C" {
void* __real_mmap(void*, size_t, int, int, int, off_t);
int __real_munmap(void*, size_t);
int __real_ioctl(int, unsigned long, ...);
}

namespace {

constexpr unsigned char kCanary = 0xA5;

struct Screen {
    unsigned width = 1;
    unsigned height = 1;
};
Screen g_screen;

struct Guarded {
    unsigned char* region = nullptr;  // guard page, pages of the buffer, guard page
    size_t regionLength = 0;
    unsigned char* buffer = nullptr;
    size_t length = 0;
    size_t slack = 0;  // canary bytes between the lower guard page and the buffer
};
Guarded g_map;

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "epd_display: %s\n", what);
    std::abort();
}

size_t PageSize() {
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void* MapGuarded(size_t length) {
    const size_t page = PageSize();
    const size_t pages = (length + page - 1) / page * page;
    g_map.regionLength = pages + 2 * page;
    void* region =
        __real_mmap(nullptr, g_map.regionLength, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return MAP_FAILED;
    g_map.region = static_cast<unsigned char*>(region);
    Require(mprotect(g_map.region + page, pages, PROT_READ | PROT_WRITE) == 0, "mprotect");
    g_map.slack = pages - length;
    g_map.buffer = g_map.region + page + g_map.slack;
    g_map.length = length;
    std::memset(g_map.region + page, kCanary, g_map.slack);
    return g_map.buffer;
}

void CheckCanary() {
    const unsigned char* slack = g_map.region + PageSize();
    for (size_t i = 0; i < g_map.slack; ++i) Require(slack[i] == kCanary, "canary overwritten");
}

// The console writes only ink and paper.
void CheckPixels() {
    const auto* pixels = reinterpret_cast<const uint16_t*>(g_map.buffer);
    for (size_t i = 0; i < g_map.length / 2; ++i) {
        Require(pixels[i] == 0x0000 || pixels[i] == 0xFFFF, "a pixel neither ink nor paper");
    }
}

// Reads the input front to back; past its end every read gives zeros.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_at >= m_size; }
    uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    int32_t Int() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t{Byte()} << (8 * i);
        return static_cast<int32_t>(v);
    }
    // Up to `limit` bytes, ended by a zero byte or the input's end.
    size_t Text(char* out, size_t limit) {
        size_t n = 0;
        while (n < limit && !empty()) {
            const uint8_t c = Byte();
            if (c == 0) break;
            out[n++] = static_cast<char>(c);
        }
        out[n] = '\0';
        return n;
    }

  private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

}  // namespace

// The driver's side: the query answers the input's geometry, the map is the
// guarded buffer, every other request succeeds.
extern "C" {
void* __wrap_mmap(void* address, size_t length, int prot, int flags, int fd, off_t offset) {
    if (address == nullptr && fd >= 0 && (flags & MAP_SHARED) != 0) return MapGuarded(length);
    return __real_mmap(address, length, prot, flags, fd, offset);
}
void* __wrap_mmap64(void* address, size_t length, int prot, int flags, int fd, off_t offset) {
    return __wrap_mmap(address, length, prot, flags, fd, offset);
}
int __wrap_munmap(void* address, size_t length) {
    if (address != g_map.buffer) return __real_munmap(address, length);
    Require(length == g_map.length, "unmapped with another length");
    const int result = __real_munmap(g_map.region, g_map.regionLength);
    g_map = Guarded{};
    return result;
}
int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (request == FBIOGET_VSCREENINFO) {
        auto* info = static_cast<fb_var_screeninfo*>(argument);
        std::memset(info, 0, sizeof *info);
        info->xres = info->xres_virtual = g_screen.width;
        info->yres = info->yres_virtual = g_screen.height;
        info->bits_per_pixel = 16;
        return 0;
    }
    if (request == EINK_REQ_INIT || request == EINK_REQ_FULL_REFRESH ||
        request == EINK_REQ_AREA_REFRESH) {
        return 0;
    }
    return __real_ioctl(fd, request, argument);
}
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Never in front of a real framebuffer.
    Require(access("/dev/.inkflash-sandbox", F_OK) == 0, "run me inside the device sandbox");
    Require(std::freopen("/dev/null", "w", stdout) != nullptr, "stdout to /dev/null");
    return 0;
}

// Input: width and height bytes (1 to 64 and 1 to 48 pixels), then steps of
// a flag byte, a cursor (two 32-bit numbers, set when the flag's low bit is
// 1) and a zero-ended text of up to 3000 bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    g_screen.width = 1 + in.Byte() % 64;
    g_screen.height = 1 + in.Byte() % 48;
    Require(eink_init() == 0, "eink_init");
    static char text[3001];
    for (int steps = 0; !in.empty() && steps < 64; ++steps) {
        const uint8_t flag = in.Byte();
        const int32_t x = in.Int(), y = in.Int();
        if ((flag & 1) != 0) epd_set_xypoint(x, y);
        in.Text(text, sizeof text - 1);
        epd_display("%s", text);
        CheckCanary();
    }
    CheckPixels();
    Require(eink_deinit() == 1, "eink_deinit");
    return 0;
}
