// A stand-in program for the power model's tests: opens DEVICE (fd:N: takes
// the inherited descriptor N) and carries out its operations in order, the
// way the updater, mkdosfs and dd use a device.
//   power_model_probe DEVICE OP...
//   wX      write 512 bytes of X where the descriptor stands
//   pX@N    pwrite 512 bytes of X at block N
//   f       fdatasync
//   s:CMD   system(CMD)
//   D:HOW   the descriptor becomes a copy (dup, dup2 or dup3 onto 9, fcntl
//           F_DUPFD or F_DUPFD_CLOEXEC), the original closed
//   PX      dprintf 512 bytes of X
// through stdio:
//   F Fd    the stream: fopen of DEVICE, fdopen of the descriptor
//   SwX     fwrite 512 bytes of X; SpX@N at block N (fseeko first)
//   SrX     fprintf 512 bytes of X
//   Sf      fflush and fdatasync of its fileno; Sc fclose
//   O oX    stdout onto the device (dup2), printf 512 bytes of X and fflush
//   R       freopen of DEVICE onto stdout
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

// The descriptor and the stream in hand.
int g_fd = -1;
FILE* g_stream = nullptr;
const char* g_device = nullptr;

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

int Copied(int fd, const std::string& how) {
    int copy = -1;
    if (how == "dup") copy = dup(fd);
    if (how == "dup2") copy = dup2(fd, 9);
    if (how == "dup3") copy = dup3(fd, 9, O_CLOEXEC);
    if (how == "fcntl") copy = fcntl(fd, F_DUPFD, 10);
    if (how == "cloexec") copy = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (copy >= 0) close(fd);
    return copy;
}

bool ThroughStdio(const std::string& op, const std::string& block) {
    if (op == "F") return (g_stream = fopen(g_device, "r+")) != nullptr;
    if (op == "Fd") return (g_stream = fdopen(g_fd, "r+")) != nullptr;
    if (op == "O") return dup2(g_fd, 1) == 1;
    if (op == "R") return freopen(g_device, "r+", stdout) != nullptr;
    if (op[0] == 'o') return printf("%s", block.c_str()) == 512 && fflush(stdout) == 0;
    if (op == "Sf") return fflush(g_stream) == 0 && fdatasync(fileno(g_stream)) == 0;
    if (op == "Sc") return fclose(g_stream) == 0;
    if (op[1] == 'r') return fprintf(g_stream, "%s", block.c_str()) == 512;
    if (op[1] == 'p' && fseeko(g_stream, BlockAt(op), SEEK_SET) != 0) return false;
    return fwrite(block.data(), 1, block.size(), g_stream) == block.size();
}

bool Carry(const std::string& op) {
    std::string block(512, op.size() > 1 ? op[op[0] == 'S' ? 2 : 1] : '?');
    switch (op[0]) {
        case 'w':
            return write(g_fd, block.data(), block.size()) == 512;
        case 'p':
            return pwrite(g_fd, block.data(), block.size(), BlockAt(op)) == 512;
        case 'f':
            return fdatasync(g_fd) == 0;
        case 's':
            return std::system(op.c_str() + 2) == 0;
        case 'D':
            return (g_fd = Copied(g_fd, op.substr(2))) >= 0;
        case 'P':
            return dprintf(g_fd, "%s", block.c_str()) == 512;
        case 'F':
        case 'S':
        case 'O':
        case 'o':
        case 'R':
            return ThroughStdio(op, block);
    }
    return PastTheJournal(g_fd, op, block);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    g_device = argv[1];
    g_fd = std::strncmp(g_device, "fd:", 3) == 0 ? std::atoi(g_device + 3) : open(g_device, O_RDWR);
    if (g_fd < 0) return 3;
    for (int i = 2; i < argc; ++i) {
        const std::string op = argv[i];
        const bool ok = Carry(op);
        if (!ok) {
            std::fprintf(stderr, "power_model_probe: %s failed\n", op.c_str());
            return 4;
        }
    }
    close(g_fd);
    return 0;
}
