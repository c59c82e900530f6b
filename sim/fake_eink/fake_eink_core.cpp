// The fake e-ink controller driver for a /dev/fb0 that is a regular file.
//
// It answers the screen query from the configuration, records every other
// request on the framebuffer descriptor, and keeps a second image, the panel,
// which changes only where a refresh request says, as an e-ink panel does.
#include "fake_eink_core.h"

#include <fcntl.h>
#include <linux/fb.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "display/eink_requests.h"
#include "fake_eink.h"

namespace fake_eink {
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

struct Area {
    long long x, y, w, h;
};

// The panel starts white, or as an earlier program left it.
int open_panel(const Config& config) {
    int fd = open(kPanelPath, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size != static_cast<off_t>(config.frame_bytes())) {
        std::vector<unsigned char> white(config.frame_bytes(), 0xFF);
        if (ftruncate(fd, 0) != 0 || !write_all(fd, white.data(), white.size(), 0)) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

void copy_to_panel(int fb, int panel, const Config& config, const Area& area) {
    long long x0 = std::max(area.x, 0LL), y0 = std::max(area.y, 0LL);
    long long x1 = std::min(area.x + area.w, static_cast<long long>(config.width));
    long long y1 = std::min(area.y + area.h, static_cast<long long>(config.height));
    if (x0 >= x1 || y0 >= y1) return;
    const size_t pixel_bytes = config.bpp / 8;
    const size_t run = (x1 - x0) * pixel_bytes;
    std::vector<unsigned char> row(run);
    for (long long y = y0; y < y1; ++y) {
        off_t at = (y * config.width + x0) * pixel_bytes;
        if (!read_all(fb, row.data(), run, at) || !write_all(panel, row.data(), run, at)) return;
    }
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

void keep_frame(int panel, const Config& config, unsigned long request, const Area& area) {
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
    if (fd < 0) return;
    ++state().next_frame;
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
}

void refresh(int fb, const Config& config, unsigned long request, const Area& area) {
    int panel = open_panel(config);
    if (panel < 0) return;
    copy_to_panel(fb, panel, config, area);
    if (config.frames) keep_frame(panel, config, request, area);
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
            refresh(fb, config, request, {r.args[0], r.args[1], r.args[2], r.args[3]});
            return 0;
        }
        case EINK_REQ_FULL_REFRESH:
            // An integer argument is recorded as the int the caller passed.
            record({request, {static_cast<int>(arg)}});
            refresh(fb, config, request, {0, 0, config.width, config.height});
            return 0;
        default:
            record({request, {static_cast<int>(arg)}});
            return 0;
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
