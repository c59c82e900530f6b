// Preloaded into the program on the emulated board (LD_PRELOAD). The PL111
// driver refuses the e-ink controller's refresh requests, so the panel's
// moments are taken here: at each refresh request on a framebuffer, the
// whole framebuffer goes to INKFLASH_FRAME_DIR/NNNN.raw and one line
// "NNNN REQUEST ARG..." to INKFLASH_FRAME_DIR/index. The program is blocked
// meanwhile, so each frame is exactly what it asked to show. The request's
// own result (and errno) is passed back unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/eink_requests.h"

namespace {

constexpr unsigned kFramebufferMajor = 29;

using ioctl_fn = int (*)(int, unsigned long, ...);

ioctl_fn real_ioctl;
char frame_dir[256];
unsigned frame_count;

// The tap leaves the program's environment as it would be without it: the
// program hands its environment on to the commands it runs.
__attribute__((constructor)) void TapStart() {
    const char* dir = std::getenv("INKFLASH_FRAME_DIR");
    if (dir != nullptr && std::strlen(dir) < sizeof frame_dir) std::strcpy(frame_dir, dir);
    unsetenv("INKFLASH_FRAME_DIR");
    unsetenv("LD_PRELOAD");
    real_ioctl = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
}

bool IsFramebuffer(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == kFramebufferMajor;
}

// The request's argument as the index shows it: the integer of a full
// refresh, the fields of an area refresh record.
int RecordFields(unsigned long request, uintptr_t arg, int32_t* fields) {
    if (request == EINK_REQ_FULL_REFRESH) {
        fields[0] = static_cast<int32_t>(arg);
        return 1;
    }
    int count = eink_area_fields(request);
    if (arg == 0) return 0;
    std::memcpy(fields, reinterpret_cast<const void*>(arg), count * sizeof fields[0]);
    return count;
}

void WriteIndexLine(unsigned seq, unsigned long request, uintptr_t arg) {
    char path[300];
    std::snprintf(path, sizeof path, "%s/index", frame_dir);
    FILE* index = std::fopen(path, "a");
    if (index == nullptr) return;
    int32_t fields[5];
    int count = RecordFields(request, arg, fields);
    std::fprintf(index, "%04u %lu", seq, request);
    for (int i = 0; i < count; ++i) std::fprintf(index, " %d", static_cast<int>(fields[i]));
    std::fputc('\n', index);
    std::fclose(index);
}

void WriteFrame(int fd, unsigned seq) {
    struct fb_fix_screeninfo fix;
    struct fb_var_screeninfo var;
    if (real_ioctl(fd, FBIOGET_FSCREENINFO, &fix) != 0) return;
    if (real_ioctl(fd, FBIOGET_VSCREENINFO, &var) != 0) return;
    size_t size = static_cast<size_t>(fix.line_length) * var.yres;
    char* pixels = static_cast<char*>(std::malloc(size));
    if (pixels == nullptr) return;
    if (pread(fd, pixels, size, 0) == static_cast<ssize_t>(size)) {
        char path[300];
        std::snprintf(path, sizeof path, "%s/%04u.raw", frame_dir, seq);
        int out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            ssize_t written = write(out, pixels, size);
            (void)written;  // a short frame shows as such on the host
            close(out);
        }
    }
    std::free(pixels);
}

}  // namespace

// glibc declares ioctl with __THROW; the definition must match it.
extern "C" int ioctl(int fd, unsigned long request, ...) __THROW {
    va_list ap;
    va_start(ap, request);
    uintptr_t arg = va_arg(ap, uintptr_t);
    va_end(ap);
    int result = real_ioctl(fd, request, arg);
    int saved_errno = errno;
    if (frame_dir[0] != '\0' && eink_is_refresh(request) && IsFramebuffer(fd)) {
        unsigned seq = ++frame_count;
        WriteFrame(fd, seq);
        WriteIndexLine(seq, request, arg);
    }
    errno = saved_errno;
    return result;
}
