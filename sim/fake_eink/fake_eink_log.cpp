/*
 * Gives tests and tools their access to the fake driver's state: it sets up the framebuffer and
 * configuration, then turns what the driver recorded back into values. Parsers and formatters work
 * on strings, with thin wrappers that load the file first, and format pairs such as parse_config
 * and format_config must change together. No state is held between calls except inside
 * ConsoleMarks, which carries a partial mark from chunk to chunk. Writing a configuration or
 * installing or removing the framebuffer first demands the sandbox marker, while the reading side
 * does not check it.
 */
#include "fake_eink/fake_eink_log.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>

namespace fake_eink {
namespace {

// A file that cannot be opened reads as an empty string, so a missing configuration yields the
// defaults and a missing request log yields no requests.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // The explicit flush brings a write error to light here, where it can still stop the program;
    // the destructor would swallow it.
    if (!out.flush()) {
        fprintf(stderr, "fake_eink: cannot write %s\n", path.c_str());
        abort();
    }
}

// Always returns count pixels: bytes beyond them are ignored, and those a short file lacks stay
// zero. With count 4 and 5 bytes left after at, min(8, 5) copies 5 bytes, and the rest remain
// zero.
std::vector<uint16_t> pixels_of(const std::string& bytes, size_t count, size_t at = 0) {
    std::vector<uint16_t> pixels(count, 0);
    if (bytes.size() > at) {
        memcpy(pixels.data(), bytes.data() + at, std::min(count * 2, bytes.size() - at));
    }
    return pixels;
}

void remove_tree_files(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* entry = readdir(d)) {
        // Skipping names that start with a dot covers "." and ".." too. Subdirectories stay, since
        // unlink does not remove them.
        if (entry->d_name[0] != '.') unlink((dir + "/" + entry->d_name).c_str());
    }
    closedir(d);
}

}  // namespace

// Lines without '=' and unknown keys are skipped. A repeated key overrides the earlier value,
// except that fail names add up. A number that does not parse becomes 0, not the default.
Config parse_config(std::string_view text) {
    Config config;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // The split is at the first '=', so a console_mark value may itself contain one.
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "width") config.width = std::strtoul(value.c_str(), nullptr, 10);
        if (key == "height") config.height = std::strtoul(value.c_str(), nullptr, 10);
        if (key == "bpp") config.bpp = std::strtoul(value.c_str(), nullptr, 10);
        if (key == "frames") config.frames = value != "0";
        if (key == "console_mark") config.console_mark = value;
        if (key == "fail") {
            std::istringstream names(value);
            std::string name;
            while (std::getline(names, name, ',')) {
                if (name == "vscreeninfo") config.fail_query = true;
                if (name == "mmap") config.fail_mapping = true;
            }
        }
    }
    return config;
}

// Geometry is always written, the other keys when they differ from their defaults, which
// parse_config restores for missing keys. With both failures set the line is
// "fail=vscreeninfo,mmap".
std::string format_config(const Config& config) {
    std::ostringstream out;
    out << "width=" << config.width << "\nheight=" << config.height << "\nbpp=" << config.bpp
        << "\n";
    if (config.fail_query || config.fail_mapping) {
        out << "fail=" << (config.fail_query ? "vscreeninfo" : "")
            << (config.fail_query && config.fail_mapping ? "," : "")
            << (config.fail_mapping ? "mmap" : "") << "\n";
    }
    if (!config.frames) out << "frames=0\n";
    if (!config.console_mark.empty()) out << "console_mark=" << config.console_mark << "\n";
    return out.str();
}

Config read_config(const std::string& path) {
    return parse_config(read_file(path));
}

// Decimal fields separated by spaces: a query answered with the default geometry becomes "17920
// 600 800 16", 17920 being 0x4600.
std::string format_request(const Request& request) {
    std::string line = std::to_string(request.number);
    for (long long arg : request.args) line += " " + std::to_string(arg);
    return line;
}

std::ostream& operator<<(std::ostream& out, const Request& request) {
    return out << "{" << format_request(request) << "}";
}

std::vector<Request> parse_requests(std::string_view text) {
    std::vector<Request> requests;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        Request request;
        // A line that does not begin with a number, such as an empty one, gives no request.
        // Arguments end at the first field that is not a number.
        if (!(fields >> request.number)) continue;
        long long arg;
        while (fields >> arg) request.args.push_back(arg);
        requests.push_back(request);
    }
    return requests;
}

std::vector<Request> read_requests(const std::string& path) {
    return parse_requests(read_file(path));
}

std::ostream& operator<<(std::ostream& out, const Image& image) {
    out << image.width << "x" << image.height << " image";
    if (image.pixels.empty()) return out;
    size_t white = std::count(image.pixels.begin(), image.pixels.end(), 0xFFFF);
    size_t black = std::count(image.pixels.begin(), image.pixels.end(), 0x0000);
    return out << " (" << white << " white, " << black << " black, "
               << image.pixels.size() - white - black << " other)";
}

// The file carries no geometry, so the caller's width and height decide where rows break.
Image read_image(const std::string& path, int width, int height) {
    size_t count = static_cast<size_t>(width) * height;
    return Image{width, height, pixels_of(read_file(path), count)};
}

Image image_of(const inkflash::host::PanelModel& panel) {
    const std::vector<unsigned char>& bytes = panel.Bytes();
    std::vector<uint16_t> pixels(static_cast<size_t>(panel.Width()) * panel.Height(), 0);
    // The smaller size bounds the copy, so neither buffer is overrun if the panel does not hold
    // two bytes per pixel.
    memcpy(pixels.data(), bytes.data(), std::min(pixels.size() * 2, bytes.size()));
    return Image{panel.Width(), panel.Height(), std::move(pixels)};
}

Image read_panel() {
    Config config = read_config();
    return read_image(kPanelPath, config.width, config.height);
}

Image read_framebuffer() {
    Config config = read_config();
    return read_image(kFramebufferPath, config.width, config.height);
}

// The rectangle may reach outside the image; the result keeps the requested size and those pixels
// are 0. With x = -1 and width 3, a row holds 0, then columns 0 and 1.
Image crop(const Image& image, int x, int y, int width, int height) {
    Image part{width, height, {}};
    part.pixels.reserve(static_cast<size_t>(width) * height);
    for (int row = y; row < y + height; ++row) {
        for (int column = x; column < x + width; ++column) {
            bool inside = column >= 0 && column < image.width && row >= 0 && row < image.height;
            part.pixels.push_back(inside ? image.at(column, row) : 0);
        }
    }
    return part;
}

Frame read_frame(const std::string& path) {
    std::string bytes = read_file(path);
    Frame frame;
    uint32_t header[10] = {};
    // A file shorter than the 40-byte header or without the magic gives a default Frame with an
    // empty panel.
    if (bytes.size() < sizeof header || bytes.compare(0, 4, "EINK") != 0) return frame;
    memcpy(header, bytes.data(), sizeof header);
    frame.request = header[2];
    frame.x = static_cast<int32_t>(header[3]), frame.y = static_cast<int32_t>(header[4]);
    frame.w = static_cast<int32_t>(header[5]), frame.h = static_cast<int32_t>(header[6]);
    frame.bpp = header[9];
    int width = header[7], height = header[8];
    frame.panel =
        Image{width, height, pixels_of(bytes, static_cast<size_t>(width) * height, header[1])};
    return frame;
}

std::string format_frame(const Frame& frame) {
    // The word order must match the indexes in read_frame and the driver's FrameHeader. The second
    // word, 40, is the header's size, which read_frame uses as the offset of the pixels.
    const uint32_t header[10] = {0x4B4E4945u,  // "EINK"
                                 40,
                                 static_cast<uint32_t>(frame.request),
                                 static_cast<uint32_t>(frame.x),
                                 static_cast<uint32_t>(frame.y),
                                 static_cast<uint32_t>(frame.w),
                                 static_cast<uint32_t>(frame.h),
                                 static_cast<uint32_t>(frame.panel.width),
                                 static_cast<uint32_t>(frame.panel.height),
                                 frame.bpp};
    std::string bytes(reinterpret_cast<const char*>(header), sizeof header);
    bytes.append(reinterpret_cast<const char*>(frame.panel.pixels.data()),
                 frame.panel.pixels.size() * sizeof(uint16_t));
    return bytes;
}

std::vector<std::string> frame_paths() {
    std::vector<std::string> paths;
    DIR* d = opendir(kFramesDir);
    if (d == nullptr) return paths;
    while (dirent* entry = readdir(d)) {
        if (entry->d_name[0] != '.') paths.push_back(std::string(kFramesDir) + "/" + entry->d_name);
    }
    closedir(d);
    // Numbers are zero-padded to four places and may grow past them.
    std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
        // Shorter paths go first, so 9999 precedes 10000, which plain string order would reverse.
        // At equal length string order is number order.
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return paths;
}

namespace {
constexpr const char* kMarkStart = "\x1b[fake-eink ";
}

std::string console_mark_text(const std::string& token, unsigned frame) {
    return kMarkStart + token + " " + std::to_string(frame) + "]";
}

// The token and the space after it belong to the prefix, so a mark made with another token passes
// through as ordinary text.
ConsoleMarks::ConsoleMarks(std::string token) : m_prefix(kMarkStart + token + " ") {}

// Copies text up to each escape byte, then decides whether a mark starts there: a complete mark is
// dropped and noted, a possible one cut off by the chunk's end is held in m_pending, and anything
// else is passed on.
std::string ConsoleMarks::feed(std::string_view chunk) {
    std::string text = m_pending + std::string(chunk);
    m_pending.clear();
    std::string clean;
    size_t at = 0;
    while (at < text.size()) {
        const size_t start = text.find(m_prefix[0], at);
        clean.append(text, at, (start == std::string::npos ? text.size() : start) - at);
        if (start == std::string::npos) break;
        // Comparing no more than has arrived lets a prefix cut off by the end of the chunk still
        // count as a match.
        const size_t compared = std::min(m_prefix.size(), text.size() - start);
        if (text.compare(start, compared, m_prefix, 0, compared) != 0) {
            // Just this one byte is passed on and the search resumes behind it, because a real
            // mark may begin inside the rejected text.
            clean += text[start];
            at = start + 1;
            continue;
        }
        size_t end = start + m_prefix.size();
        while (end < text.size() && isdigit(static_cast<unsigned char>(text[end]))) ++end;
        // If the prefix itself is incomplete, end already lies past the text, hence >= rather than
        // ==.
        if (end >= text.size()) {
            m_pending = text.substr(start);  // a mark may go on in the next chunk
            break;
        }
        if (text[end] != ']' || end == start + m_prefix.size()) {
            clean += text[start];
            at = start + 1;
            continue;
        }
        const unsigned frame = static_cast<unsigned>(
            std::strtoul(text.c_str() + start + m_prefix.size(), nullptr, 10));
        // The offset counts unmarked bytes from earlier chunks plus this one: after "abc", a chunk
        // of "de" and a mark gives 3 + 2 = 5.
        m_marks.push_back({frame, m_passed + clean.size()});
        at = end + 1;
    }
    m_passed += clean.size();
    return clean;
}

std::string ConsoleMarks::finish() {
    std::string rest;
    // The swap empties m_pending, so a second call returns nothing and counts nothing twice.
    rest.swap(m_pending);
    m_passed += rest.size();
    return rest;
}

Image render_text(const GlyphFont& font, std::string_view text) {
    const int row_bytes = (font.width + 7) / 8;
    Image image{font.width * static_cast<int>(text.size()), font.height, {}};
    image.pixels.assign(static_cast<size_t>(image.width) * image.height, 0xFFFF);
    for (size_t cell = 0; cell < text.size(); ++cell) {
        // The cast keeps bytes above 127 from becoming negative indexes; the font must have a
        // glyph for every byte value in the text.
        const unsigned char* glyph =
            font.glyphs + static_cast<unsigned char>(text[cell]) * font.height * row_bytes;
        for (int r = 0; r < font.height; ++r) {
            for (int j = 0; j < font.width; ++j) {
                // Column 10 of a 12-pixel glyph is in byte 1, bit 7 - 2 = 5, of a row that takes
                // (12 + 7) / 8 = 2 bytes.
                bool ink = glyph[r * row_bytes + j / 8] >> (7 - j % 8) & 1;
                if (ink)
                    image.pixels[static_cast<size_t>(r) * image.width + cell * font.width + j] = 0;
            }
        }
    }
    return image;
}

void require_sandbox() {
    if (access(kSandboxMarker, F_OK) != 0) {
        fprintf(stderr, "fake_eink: refusing to touch %s outside the device sandbox\n", kStateDir);
        abort();
    }
}

// The driver reads the configuration anew at each request it intercepts, so a change also reaches
// a program already running.
void write_config(const Config& config) {
    require_sandbox();
    mkdir(kStateDir, 0755);
    write_file(kConfigPath, format_config(config));
}

void install_framebuffer(const Config& config) {
    // Must come first: it makes the sandbox check before anything is deleted and creates the state
    // directory.
    write_config(config);
    // Unlinking makes the next write create a new file, so a process that still has the old one
    // open or mapped keeps its own copy.
    unlink(kFramebufferPath);
    write_file(kFramebufferPath, std::string(config.frame_bytes(), '\0'));
    unlink(kRequestsPath);
    // With no panel file, the driver starts a white one at the next refresh.
    unlink(kPanelPath);
    remove_tree_files(kFramesDir);
}

// The configuration, requests, panel and frames stay readable afterwards.
void remove_framebuffer() {
    require_sandbox();
    unlink(kFramebufferPath);
}

}  // namespace fake_eink
