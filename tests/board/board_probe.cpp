// Runs on the emulated reader (armhf) in two starts and leaves marks that the
// host checks afterwards: bytes at known places of the eMMC, pixels in the
// framebuffer, console lines, the board attributes it set and the platform
// tools it ran. The first start (reboot flag 0) writes, draws, sets the flag
// and asks for a reboot; the second (flag 1) partitions and formats the eMMC,
// writes through the second partition, draws, clears the flag and stays up.
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/BoardPaths.h"
#include "display/eink.h"
#include "tests/board/probe_pattern.h"

namespace {

using board_probe::Drawing;
using board_probe::Place;

std::string ReadAttribute(const char* path) {
    char text[32] = {};
    if (FILE* f = std::fopen(path, "r")) {
        if (std::fgets(text, sizeof text, f) == nullptr) text[0] = '\0';
        std::fclose(f);
    }
    text[std::strcspn(text, "\n")] = '\0';
    return text;
}

bool WritePlace(const char* device, const Place& place) {
    std::vector<std::uint8_t> bytes(place.size);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = board_probe::PatternByte(place.seed, i);
    int fd = open(device, O_RDWR);
    if (fd < 0) return false;
    bool ok = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(place.offset)) ==
                  static_cast<ssize_t>(bytes.size()) &&
              fsync(fd) == 0;
    close(fd);
    std::printf("wrote %zu bytes at %llu of %s\n", place.size,
                static_cast<unsigned long long>(place.offset), device);
    return ok;
}

class Screen {
  public:
    Screen() {
        fd_ = open(inkflash::kFramebufferDevice, O_RDWR);
        fb_var_screeninfo var{};
        if (fd_ < 0 || ioctl(fd_, FBIOGET_VSCREENINFO, &var) != 0) return;
        width_ = static_cast<int>(var.xres);
        height_ = static_cast<int>(var.yres);
        size_ = static_cast<std::size_t>(width_) * height_ * 2;
        void* map = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (map != MAP_FAILED) pixels_ = static_cast<std::uint16_t*>(map);
        std::printf("screen %dx%d, %u bpp\n", width_, height_, var.bits_per_pixel);
    }
    ~Screen() {
        if (pixels_ != nullptr) munmap(pixels_, size_);
        if (fd_ >= 0) close(fd_);
    }
    bool Ready() const {
        return pixels_ != nullptr && width_ == board_probe::kWidth &&
               height_ == board_probe::kHeight;
    }
    void Draw(Drawing drawing) {
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x)
                pixels_[y * width_ + x] = board_probe::Pixel(drawing, x, y);
    }
    // The board's PL111 driver refuses the e-ink requests; the frame tap
    // records them.
    void Refresh(unsigned long request, std::vector<std::int32_t> record) {
        ioctl(fd_, request, record.data());
    }
    void RefreshAll() { ioctl(fd_, EINK_REQ_FULL_REFRESH, 1); }

  private:
    int fd_ = -1;
    int width_ = 0;
    int height_ = 0;
    std::size_t size_ = 0;
    std::uint16_t* pixels_ = nullptr;
};

int Shell(const char* command) {
    int status = std::system(command);
    std::printf("%.*s: %d\n", static_cast<int>(std::strcspn(command, " ")), command, status);
    return status;
}

int FirstStart(std::uint64_t sectors) {
    if (!WritePlace(inkflash::kWholeEmmc, board_probe::TailPlace(sectors))) return 3;
    if (!WritePlace(inkflash::kWholeEmmc, board_probe::SectorPlace(sectors))) return 3;
    Screen screen;
    if (!screen.Ready()) return 4;
    screen.Draw(Drawing::kFirstRectangle);
    screen.Refresh(EINK_REQ_AREA_REFRESH, {board_probe::kRectX, board_probe::kRectY,
                                           board_probe::kRectW, board_probe::kRectH});
    screen.Draw(Drawing::kFirstComplete);
    screen.Refresh(EINK_REQ_AREA_REFRESH_LUT,
                   {0, board_probe::kBandY, board_probe::kWidth, board_probe::kBandH, 7});
    Shell(inkflash::kLedLevel5Command);
    Shell(inkflash::kRebootFlagSetCommand);
    std::fflush(stdout);
    Shell(inkflash::kRebootCommand);
    // The board lets the program end after it asked, as the reader does.
    std::puts("reboot asked");
    return 0;
}

int SecondStart(std::uint64_t sectors) {
    char command[256];
    std::snprintf(command, sizeof command, "mbr -f %s -s %llu -w", inkflash::kWholeEmmc,
                  static_cast<unsigned long long>(sectors));
    if (Shell(command) != 0) return 5;
    const std::string format = std::string("mkdosfs ") + inkflash::kFatPartition;
    if (Shell(format.c_str()) != 0) return 5;
    if (!WritePlace(inkflash::kFileSystemPartition, board_probe::kPartitionPlace)) return 3;
    Screen screen;
    if (!screen.Ready()) return 4;
    screen.Draw(Drawing::kSecond);
    screen.RefreshAll();
    const std::string waveform = std::string(inkflash::kWaveformTool) + " " +
                                 inkflash::kCardFolder + "probe.wbf 'two words'";
    Shell(waveform.c_str());
    Shell(inkflash::kRebootFlagClearCommand);
    Shell(inkflash::kLedLevel3Command);
    std::puts("staying up");
    return 1;
}

}  // namespace

int main() {
    std::uint64_t sectors =
        std::strtoull(ReadAttribute(inkflash::kSectorCountAttribute).c_str(), nullptr, 10);
    std::string flag = ReadAttribute(inkflash::kRebootFlagAttribute);
    std::string led = ReadAttribute(inkflash::kLedBrightnessAttribute);
    std::printf("board probe: %llu sectors, reboot flag %s, led %s\n",
                static_cast<unsigned long long>(sectors), flag.c_str(), led.c_str());
    if (sectors == 0) return 2;
    return flag == "1" ? SecondStart(sectors) : FirstStart(sectors);
}
