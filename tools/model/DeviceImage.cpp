/*
 * Opens an eMMC image file or a block device for reading and holds the descriptor for the object's
 * lifetime. The constructor measures the size and refuses one below the reserved area, so the
 * other methods can count on an open descriptor and a checked size. ReadInfoBlock passes both to
 * the updater's own reader, and the destructor closes the descriptor.
 */
#include "tools/model/DeviceImage.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/ModuleKinds.h"
#include "tools/model/ToolError.h"

namespace inkpkg {
namespace {

// A block device knows its size only through the ioctl; a file through stat.
uint64_t SizeOf(const std::string& path, int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) throw ToolError(path, "cannot stat: " + SystemReason());
    uint64_t bytes = 0;
    if (S_ISBLK(st.st_mode)) {
        if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
            throw ToolError(path, "cannot read the device size: " + SystemReason());
        }
    } else if (S_ISREG(st.st_mode)) {
        bytes = static_cast<uint64_t>(st.st_size);
    } else {
        throw ToolError(path, "neither an eMMC image file nor a block device");
    }
    // A partial last sector is dropped here and in Sectors(), while Bytes() keeps the exact size.
    const uint64_t sectors = bytes / inkflash::kSectorSize;
    if (sectors < inkflash::kReservedSectors) {
        throw ToolError(path, "too small for the reserved area: " + std::to_string(sectors) +
                                  " sectors, at least " +
                                  std::to_string(inkflash::kReservedSectors) + " needed");
    }
    return bytes;
}

}  // namespace

DeviceImage::DeviceImage(const std::string& path, const std::string& name)
    : m_path(name.empty() ? path : name) {
    m_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) throw ToolError(m_path, "cannot open: " + SystemReason());
    try {
        // A constructor that throws gets no destructor call, so the handler below must close the
        // descriptor itself.
        m_bytes = SizeOf(m_path, m_fd);
    } catch (...) {
        close(m_fd);
        throw;
    }
}

inkflash::InfoBlock DeviceImage::ReadInfoBlock() const {
    inkflash::InfoBlock block;
    // A short read leaves errno alone; cleared here, it cannot lend an older failure's text to the
    // message.
    errno = 0;
    if (!inkflash::ReadInfoBlock(m_fd, Sectors(), block)) {
        throw ToolError(m_path, std::string("cannot read the info block: ") +
                                    (errno != 0 ? SystemReason() : "short read"));
    }
    return block;
}

uint64_t DeviceImage::Sectors() const {
    return m_bytes / inkflash::kSectorSize;
}

DeviceImage::~DeviceImage() {
    if (m_fd >= 0) close(m_fd);
}

}  // namespace inkpkg
