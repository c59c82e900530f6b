// Preloaded into the program on the emulated board (LD_PRELOAD). The PL111
// driver refuses the e-ink controller's refresh requests, so the panel's
// moments are taken here: at each refresh request on a framebuffer, the
// whole framebuffer goes to INKFLASH_FRAME_DIR/NNNN.raw and one line
// "NNNN REQUEST ARG..." to INKFLASH_FRAME_DIR/index. The program is blocked
// meanwhile, so each frame is exactly what it asked to show. The request's
// own result (and errno) is passed back unchanged.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

enum {
    kFramebufferMajor = 29,
    kFullRefresh = 259,
    kAreaRefresh = 260,
    kAreaRefreshDu = 261,
    kAreaRefreshLut = 146,
};

typedef int (*ioctl_fn)(int, unsigned long, ...);

static ioctl_fn real_ioctl;
static ioctl_fn real_ioctl_time64;
static char frame_dir[256];
static unsigned frame_count;

// The tap leaves the program's environment as it would be without it: the
// program hands its environment on to the commands it runs.
__attribute__((constructor)) static void tap_start(void) {
    const char* dir = getenv("INKFLASH_FRAME_DIR");
    if (dir != NULL && strlen(dir) < sizeof frame_dir) strcpy(frame_dir, dir);
    unsetenv("INKFLASH_FRAME_DIR");
    unsetenv("LD_PRELOAD");
    real_ioctl = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
    real_ioctl_time64 = (ioctl_fn)dlsym(RTLD_NEXT, "__ioctl_time64");
}

static int is_refresh(unsigned long request) {
    return request == kFullRefresh || request == kAreaRefresh || request == kAreaRefreshDu ||
           request == kAreaRefreshLut;
}

static int is_framebuffer(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == kFramebufferMajor;
}

static int record_fields(unsigned long request, uintptr_t arg, int32_t* fields) {
    if (request == kFullRefresh) {
        fields[0] = (int32_t)arg;
        return 1;
    }
    int count = request == kAreaRefreshLut ? 5 : 4;
    if (arg == 0) return 0;
    memcpy(fields, (const void*)arg, (size_t)count * sizeof fields[0]);
    return count;
}

static void write_index_line(unsigned seq, unsigned long request, uintptr_t arg) {
    char path[300];
    snprintf(path, sizeof path, "%s/index", frame_dir);
    FILE* index = fopen(path, "a");
    if (index == NULL) return;
    int32_t fields[5];
    int count = record_fields(request, arg, fields);
    fprintf(index, "%04u %lu", seq, request);
    for (int i = 0; i < count; ++i) fprintf(index, " %d", (int)fields[i]);
    fputc('\n', index);
    fclose(index);
}

static void write_frame(int fd, unsigned seq) {
    struct fb_fix_screeninfo fix;
    struct fb_var_screeninfo var;
    if (real_ioctl(fd, FBIOGET_FSCREENINFO, &fix) != 0) return;
    if (real_ioctl(fd, FBIOGET_VSCREENINFO, &var) != 0) return;
    size_t size = (size_t)fix.line_length * var.yres;
    char* pixels = malloc(size);
    if (pixels == NULL) return;
    if (pread(fd, pixels, size, 0) == (ssize_t)size) {
        char path[300];
        snprintf(path, sizeof path, "%s/%04u.raw", frame_dir, seq);
        int out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            ssize_t written = write(out, pixels, size);
            (void)written;  // a short frame shows as such on the host
            close(out);
        }
    }
    free(pixels);
}

static int tapped_ioctl(ioctl_fn real, int fd, unsigned long request, uintptr_t arg) {
    if (real == NULL) {
        errno = ENOSYS;
        return -1;
    }
    int result = real(fd, request, arg);
    int saved_errno = errno;
    if (frame_dir[0] != '\0' && is_refresh(request) && is_framebuffer(fd)) {
        unsigned seq = ++frame_count;
        write_frame(fd, seq);
        write_index_line(seq, request, arg);
    }
    errno = saved_errno;
    return result;
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    uintptr_t arg = va_arg(ap, uintptr_t);
    va_end(ap);
    return tapped_ioctl(real_ioctl, fd, request, arg);
}

// Programs built with 64-bit time_t call this name instead.
int __ioctl_time64(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    uintptr_t arg = va_arg(ap, uintptr_t);
    va_end(ap);
    return tapped_ioctl(real_ioctl_time64, fd, request, arg);
}
