// Reader side of the fake e-ink driver: what it was configured with, the
// requests it recorded, the panel and the frames it kept. For tests and tools.
//
// Everything lives under /dev/.fake-eink/ of a device sandbox; the formats are
// described in sim/fake_eink/README.md.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "common/BoardPaths.h"
#include "host/PanelModel.h"

namespace fake_eink {

constexpr const char* kFramebufferPath = inkflash::kFramebufferDevice;
constexpr const char* kStateDir = "/dev/.fake-eink";
constexpr const char* kConfigPath = "/dev/.fake-eink/config";
constexpr const char* kRequestsPath = "/dev/.fake-eink/requests";
constexpr const char* kPanelPath = "/dev/.fake-eink/panel";
constexpr const char* kFramesDir = "/dev/.fake-eink/frames";
constexpr const char* kSandboxMarker = "/dev/.inkflash-sandbox";

constexpr unsigned long kQueryRequest = 0x4600;  // FBIOGET_VSCREENINFO

// The lines of /dev/.fake-eink/config. Missing keys keep these defaults.
struct Config {
    unsigned width = 600;
    unsigned height = 800;
    unsigned bpp = 16;
    bool fail_query = false;    // fail=vscreeninfo
    bool fail_mapping = false;  // fail=mmap
    bool frames = true;         // frames=0 keeps no frames
    // console_mark=TOKEN: after each kept frame the program's console gets
    // a mark naming the frame (console_mark_text), for a reader of the
    // console that strips them (ConsoleMarks); empty: no marks.
    std::string console_mark;

    unsigned frame_bytes() const { return width * height * bpp / 8; }
};
Config parse_config(std::string_view text);
std::string format_config(const Config& config);
Config read_config(const std::string& path = kConfigPath);

// One request that reached the driver. args: the integer argument; the four
// or five fields of a refresh record; for the query, the answered xres, yres
// and bits_per_pixel, or nothing when it was made to fail.
struct Request {
    unsigned long number = 0;
    std::vector<long long> args;

    bool operator==(const Request& other) const {
        return number == other.number && args == other.args;
    }
};
std::ostream& operator<<(std::ostream& out, const Request& request);
std::string format_request(const Request& request);
std::vector<Request> parse_requests(std::string_view text);
std::vector<Request> read_requests(const std::string& path = kRequestsPath);

// 16-bit pixels, row after row.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint16_t> pixels;

    uint16_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
    bool operator==(const Image& other) const {
        return width == other.width && height == other.height && pixels == other.pixels;
    }
    bool operator!=(const Image& other) const { return !(*this == other); }
};
std::ostream& operator<<(std::ostream& out, const Image& image);
Image read_image(const std::string& path, int width, int height);
// A panel of 16-bit pixels as an image.
Image image_of(const inkflash::host::PanelModel& panel);
// Geometry from the configuration.
Image read_panel();
Image read_framebuffer();
Image crop(const Image& image, int x, int y, int width, int height);

struct Frame {
    unsigned long request = 0;
    int x = 0, y = 0, w = 0, h = 0;
    unsigned bpp = 0;
    Image panel;
};
Frame read_frame(const std::string& path);
// The bytes of a frame file, as the driver writes them and read_frame reads
// them: for a tool that keeps frames of another panel in the same form.
std::string format_frame(const Frame& frame);
// Paths of the frames kept so far, oldest first.
std::vector<std::string> frame_paths();

// The mark that follows frame `frame` (its file's number) on the console.
std::string console_mark_text(const std::string& token, unsigned frame);

// Takes the console marks of `token` out of a console as it comes, chunk
// after chunk, and says where each stood: the console's byte count at the
// moment that frame was kept. A mark split between chunks is held back.
class ConsoleMarks {
  public:
    explicit ConsoleMarks(std::string token);
    // The chunk without marks (and without a held-back start of one).
    std::string feed(std::string_view chunk);
    // What is held back at the end: it was no mark.
    std::string finish();
    struct Mark {
        unsigned frame;
        size_t offset;  // into the console without marks
    };
    const std::vector<Mark>& marks() const { return m_marks; }

  private:
    std::string m_prefix;
    std::string m_pending;
    size_t m_passed = 0;
    std::vector<Mark> m_marks;
};

// A console font: glyph c's row r starts at byte (c * height + r) * row bytes,
// leftmost pixel in the high bit.
struct GlyphFont {
    const unsigned char* glyphs;
    int width;
    int height;
};
// The text as the console draws it on one row of cells: ink 0x0000 on 0xFFFF.
Image render_text(const GlyphFont& font, std::string_view text);

// Aborts unless running inside the device sandbox.
void require_sandbox();
// A fresh framebuffer file of the configured geometry (zero-filled), the
// configuration, and no requests, panel or frames kept. Sandbox only.
void install_framebuffer(const Config& config = Config{});
void remove_framebuffer();
void write_config(const Config& config);

}  // namespace fake_eink
