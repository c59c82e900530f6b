// A stand-in program for the power model's tests: opens DEVICE and carries
// out its operations in order, the way the updater and mkdosfs use a device.
//   power_model_probe DEVICE OP...
//   wX      write 512 bytes of X where the descriptor stands
//   pX@N    pwrite 512 bytes of X at block N
//   f       fdatasync
//   s:CMD   system(CMD)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const int fd = open(argv[1], O_RDWR);
    if (fd < 0) return 3;
    for (int i = 2; i < argc; ++i) {
        const std::string op = argv[i];
        const std::string block(512, op.size() > 1 ? op[1] : '?');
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
        }
        if (!ok) {
            std::fprintf(stderr, "power_model_probe: %s failed\n", op.c_str());
            return 4;
        }
    }
    close(fd);
    return 0;
}
