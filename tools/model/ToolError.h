// What a host tool reports when it cannot do what was asked: the file
// concerned and the reason (inkpkg prints "inkpkg: FILE: REASON").
#pragma once

#include <stdexcept>
#include <string>

#include "host/Error.h"

namespace inkpkg {

class ToolError : public std::runtime_error {
  public:
    ToolError(const std::string& file, const std::string& reason)
        : std::runtime_error(file + ": " + reason), m_file(file), m_reason(reason) {}

    const std::string& File() const { return m_file; }
    const std::string& Reason() const { return m_reason; }

  private:
    std::string m_file;
    std::string m_reason;
};

// The reason the last failed system call gives (strerror of errno).
using inkflash::host::SystemReason;

}  // namespace inkpkg
