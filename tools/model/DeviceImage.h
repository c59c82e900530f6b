// An eMMC image file (or a block device) opened read-only, with its size in
// 512-byte sectors. The tools never write to it.
#pragma once

#include <cstdint>
#include <string>

#include "storage/InfoBlock.h"

namespace inkpkg {

class DeviceImage {
  public:
    // Throws ToolError when the path cannot be opened, is neither a regular
    // file nor a block device, or is too small for the reserved area.
    // `name`: what the messages call it, when not `path`.
    explicit DeviceImage(const std::string& path, const std::string& name = "");
    ~DeviceImage();
    DeviceImage(const DeviceImage&) = delete;
    DeviceImage& operator=(const DeviceImage&) = delete;

    int Fd() const { return m_fd; }
    // As the messages name it.
    const std::string& Path() const { return m_path; }
    uint64_t Bytes() const { return m_bytes; }
    uint64_t Sectors() const;

    // The info block as the updater reads it at start-up. Throws ToolError.
    inkflash::InfoBlock ReadInfoBlock() const;

  private:
    std::string m_path;
    int m_fd = -1;
    uint64_t m_bytes = 0;
};

}  // namespace inkpkg
