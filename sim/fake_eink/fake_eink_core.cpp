// The fake e-ink controller driver for a /dev/fb0 that is a regular file.
//
// It answers the screen query from the configuration, records every other
// request on the framebuffer descriptor, and keeps a second image, the panel,
// which changes only where a refresh request says, as an e-ink panel does.
#include "fake_eink/fake_eink_core.h"

#include <fcntl.h>
#include <linux/fb.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "display/eink_requests.h"
#include "fake_eink/fake_eink.h"
#include "host/PanelModel.h"

namespace fake_eink {
namespace host = inkflash::host;
namespace {

struct State {
    std::vector<Request> requests;
    Mapping mapping;
    unsigned next_frame = 0;
};

State& state() {
    static State* s = new State;  // never destroyed: requests may come during exit
    return *s;
}

bool same_file(int fd, const char* path) {
    struct stat by_fd, by_path;
    if (fstat(fd, &by_fd) != 0 || stat(path, &by_path) != 0) return false;
    return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

// The fake must never stand in front of a real framebuffer.
bool owns(int fd) {
    if (fd < 0 || !same_file(fd, kFramebufferPath)) return false;
    if (access(kSandboxMarker, F_OK) != 0) {
        fprintf(stderr, "fake_eink: %s used outside the device sandbox\n", kFramebufferPath);
        abort();
    }
    return true;
}

// A driver maps no more than its framebuffer memory, rounded up to whole
// pages. The pages of a file mapped past its end would instead end the
// program with SIGBUS at the first touch.
bool within_framebuffer(int fd, size_t length, int64_t offset) {
    struct stat st;
    if (offset < 0 || fstat(fd, &st) != 0) return false;
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t memory = (static_cast<uint64_t>(st.st_size) + page - 1) / page * page;
    return static_cast<uint64_t>(offset) <= memory &&
           length <= memory - static_cast<uint64_t>(offset);
}

bool write_all(int fd, const void* data, size_t size, off_t at) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = pwrite(fd, bytes, size, at);
        if (n <= 0) return false;
        bytes += n, size -= n, at += n;
    }
    return true;
}

bool read_all(int fd, void* data, size_t size, off_t at) {
    char* bytes = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = pread(fd, bytes, size, at);
        if (n < 0) return false;
        if (n == 0) {
            memset(bytes, 0, size);  // past the end of a short file
            return true;
        }
        bytes += n, size -= n, at += n;
    }
    return true;
}

void record(const Request& request) {
    state().requests.push_back(request);
    mkdir(kStateDir, 0755);
    int fd = open(kRequestsPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string line = format_request(request) + "\n";
    (void)!write(fd, line.data(), line.size());  // one write: lines of several processes never mix
    close(fd);
}

int answer_query(const Config& config, unsigned long arg) {
    if (config.fail_query) {
        record({kQueryRequest, {}});
        errno = EINVAL;
        return -1;
    }
    auto* info = reinterpret_cast<fb_var_screeninfo*>(arg);
    if (info == nullptr) {
        errno = EFAULT;
        return -1;
    }
    memset(info, 0, sizeof *info);
    info->xres = info->xres_virtual = config.width;
    info->yres = info->yres_virtual = config.height;
    info->bits_per_pixel = config.bpp;
    record({kQueryRequest, {config.width, config.height, config.bpp}});
    return 0;
}

// The panel starts white, or as an earlier program left it.
int open_panel(const Config& config) {
    int fd = open(kPanelPath, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size != static_cast<off_t>(config.frame_bytes())) {
        const host::PanelModel white(config.width, config.height, config.bpp / 8);
        if (ftruncate(fd, 0) != 0 ||
            !write_all(fd, white.Bytes().data(), white.Bytes().size(), 0)) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

// The panel's file takes the framebuffer's rows inside the rectangle, clipped
// as the model clips them, one row at a time: a small area refresh touches a
// few rows, not the whole screen. Past the end of a short framebuffer file
// the pixels read as zero.
void copy_to_panel(int fb, int panel, const Config& config, const host::PanelRect& area) {
    const size_t pixel = config.bpp / 8;
    std::vector<unsigned char> row_bytes(config.width * pixel);
    host::ForEachRefreshedRow(
        area, config.width, config.height, [&](long long row, long long x0, long long columns) {
            const off_t at = static_cast<off_t>((row * config.width + x0) * pixel);
            const size_t run = static_cast<size_t>(columns) * pixel;
            return read_all(fb, row_bytes.data(), run, at) &&
                   write_all(panel, row_bytes.data(), run, at);
        });
}

// Frame header, little-endian: see README.md.
struct FrameHeader {
    char magic[4] = {'E', 'I', 'N', 'K'};
    uint32_t header_size = sizeof(FrameHeader);
    uint32_t request;
    int32_t x, y, w, h;
    uint32_t width, height, bpp;
};
static_assert(sizeof(FrameHeader) == 40, "frame header layout");

// Returns the frame's number, -1 when none was kept.
long keep_frame(int panel, const Config& config, unsigned long request,
                const host::PanelRect& area) {
    mkdir(kFramesDir, 0755);
    int fd = -1;
    std::string path;
    for (;; ++state().next_frame) {
        char name[32];
        snprintf(name, sizeof name, "/%04u", state().next_frame);
        path = std::string(kFramesDir) + name;
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) return -1;
    const long number = state().next_frame++;
    FrameHeader header;
    header.request = static_cast<uint32_t>(request);
    header.x = static_cast<int32_t>(area.x), header.y = static_cast<int32_t>(area.y);
    header.w = static_cast<int32_t>(area.w), header.h = static_cast<int32_t>(area.h);
    header.width = config.width, header.height = config.height, header.bpp = config.bpp;
    std::vector<unsigned char> pixels(config.frame_bytes());
    if (read_all(panel, pixels.data(), pixels.size(), 0)) {
        write_all(fd, &header, sizeof header, 0);
        write_all(fd, pixels.data(), pixels.size(), sizeof header);
    }
    close(fd);
    return number;
}

// What the program printed before the refresh goes out first, so that the
// mark stands where the refresh came in the console.
void mark_console(const Config& config, long frame) {
    if (config.console_mark.empty() || frame < 0) return;
    fflush(stdout);
    fflush(stderr);
    const std::string mark = console_mark_text(config.console_mark, static_cast<unsigned>(frame));
    (void)!write(STDOUT_FILENO, mark.data(), mark.size());  // one write, as a line of the log
}

void refresh(int fb, const Config& config, unsigned long request, const Request& recorded) {
    const auto area = host::RefreshRect(request, recorded.args, config.width, config.height);
    if (!area) return;
    const int panel = open_panel(config);
    if (panel < 0) return;
    copy_to_panel(fb, panel, config, *area);
    if (config.frames) mark_console(config, keep_frame(panel, config, request, *area));
    close(panel);
}

int controller_request(int fb, const Config& config, unsigned long request, unsigned long arg) {
    const int32_t* record_fields = reinterpret_cast<const int32_t*>(arg);
    switch (request) {
        case EINK_REQ_AREA_REFRESH:
        case EINK_REQ_AREA_REFRESH_DU:
        case EINK_REQ_AREA_REFRESH_LUT: {
            if (record_fields == nullptr) {
                errno = EFAULT;
                return -1;
            }
            Request r{request, {}};
            const int fields = eink_area_fields(request);
            for (int i = 0; i < fields; ++i) r.args.push_back(record_fields[i]);
            record(r);
            refresh(fb, config, request, r);
            return 0;
        }
        default: {
            // An integer argument is recorded as the int the caller passed.
            const Request r{request, {static_cast<int>(arg)}};
            record(r);
            refresh(fb, config, request, r);
            return 0;
        }
    }
}

}  // namespace

const std::vector<Request>& recorded_requests() {
    return state().requests;
}

Mapping last_mapping() {
    return state().mapping;
}

void reset(const Config& config) {
    install_framebuffer(config);
    state().requests.clear();
    state().mapping = Mapping{};
    state().next_frame = 0;
}

namespace core {

int intercept_ioctl(int fd, unsigned long request, unsigned long arg, RealIoctl real) {
    if (!owns(fd)) return real(fd, request, arg);
    Config config = read_config();
    if (request == kQueryRequest) return answer_query(config, arg);
    return controller_request(fd, config, request, arg);
}

void* intercept_mmap(void* address, size_t length, int prot, int flags, int fd, int64_t offset,
                     RealMmap real) {
    if (!owns(fd)) return real(address, length, prot, flags, fd, offset);
    if (read_config().fail_mapping) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    if (!within_framebuffer(fd, length, offset)) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    void* mapped = real(address, length, prot, flags, fd, offset);
    if (mapped != MAP_FAILED) state().mapping = Mapping{mapped, length};
    return mapped;
}

}  // namespace core
}  // namespace fake_eink
