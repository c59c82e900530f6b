// A stand-in program for the power model's tests: opens DEVICE and carries
// out its operations in order, the way the updater and mkdosfs use a device.
//   power_model_probe DEVICE OP...
//   wX      write 512 bytes of X where the descriptor stands
//   pX@N    pwrite 512 bytes of X at block N
//   f       fdatasync
//   s:CMD   system(CMD)
// and ways past the journal, which the model must refuse:
//   VX      writev of 512 bytes of X
//   vX@N    pwritev at block N
//   mX@N    a writable shared mapping of the device, block N set to X
//   zN dN   ioctl BLKZEROOUT, BLKDISCARD of block N
//   aN      fallocate, zeroing block N
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

off_t BlockAt(const std::string& op) {
    const size_t at = op.find('@');
    return std::atoll(op.c_str() + (at == std::string::npos ? 1 : at + 1)) * 512;
}

bool PastTheJournal(int fd, const std::string& op, std::string& block) {
    const off_t at = BlockAt(op);
    iovec piece{&block[0], block.size()};
    uint64_t range[2] = {static_cast<uint64_t>(at), 512};
    switch (op[0]) {
        case 'V':
            return writev(fd, &piece, 1) == 512;
        case 'v':
            return pwritev(fd, &piece, 1, at) == 512;
        case 'z':
            return ioctl(fd, BLKZEROOUT, range) == 0;
        case 'd':
            return ioctl(fd, BLKDISCARD, range) == 0;
        case 'a':
            return fallocate(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, at, 512) == 0;
        case 'm': {
            void* map = mmap(nullptr, 4 * 512, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (map == MAP_FAILED) return false;
            std::memcpy(static_cast<char*>(map) + at, block.data(), block.size());
            const bool synced = msync(map, 4 * 512, MS_SYNC) == 0;
            munmap(map, 4 * 512);
            return synced;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const int fd = open(argv[1], O_RDWR);
    if (fd < 0) return 3;
    for (int i = 2; i < argc; ++i) {
        const std::string op = argv[i];
        std::string block(512, op.size() > 1 ? op[1] : '?');
        bool ok = true;
        if (op[0] == 'w') {
            ok = write(fd, block.data(), block.size()) == 512;
        } else if (op[0] == 'p') {
            const off_t at = std::atoll(op.c_str() + op.find('@') + 1) * 512;
            ok = pwrite(fd, block.data(), block.size(), at) == 512;
        } else if (op[0] == 'f') {
            ok = fdatasync(fd) == 0;
        } else if (op[0] == 's') {
            ok = std::system(op.c_str() + 2) == 0;
        } else {
            ok = PastTheJournal(fd, op, block);
        }
        if (!ok) {
            std::fprintf(stderr, "power_model_probe: %s failed\n", op.c_str());
            return 4;
        }
    }
    close(fd);
    return 0;
}
