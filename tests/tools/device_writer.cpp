// Stands in for an updater that writes the eMMC past the power model: one
// modelled write and its flush, then a vectored write (pwritev) or a zeroing
// ioctl (BLKZEROOUT) that the model must refuse and report, or a write by
// raw system calls that no preload sees, which the campaign's check of its
// journal against the uncut run's end must find. Its arguments (mode and
// package) are ignored.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

int main() {
    const int fd = open("/dev/mmcblk0", O_RDWR);
    if (fd < 0) return 3;
    // In the gap before the first partition.
    const off_t at = 100 * 512;
    std::string block(512, 'x');
    if (pwrite(fd, block.data(), block.size(), at) != 512 || fdatasync(fd) != 0) return 4;
#if defined(DEVICE_WRITER_ZEROOUT)
    uint64_t range[2] = {static_cast<uint64_t>(at), 512};
    const bool done = ioctl(fd, BLKZEROOUT, range) == 0;
#elif defined(DEVICE_WRITER_RAW)
    std::string other(512, 'y');
    const bool done = syscall(SYS_pwrite64, fd, other.data(), other.size(), at + 512) == 512;
#else
    iovec piece{&block[0], block.size()};
    const bool done = pwritev(fd, &piece, 1, at) == 512;
#endif
    std::printf("device writer: the second write %s\n", done ? "went through" : "was refused");
    (void)fdatasync(fd);
    close(fd);
    return 0;
}
