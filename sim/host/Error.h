// What went wrong on the host side, and on which file or step.
#pragma once

#include <stdexcept>
#include <string>

namespace inkflash::host {

class Error : public std::runtime_error {
  public:
    explicit Error(const std::string& what) : std::runtime_error(what) {}
    Error(const std::string& subject, const std::string& reason)
        : std::runtime_error(subject + ": " + reason) {}
};

// strerror(errno), for the reason of a failed system call.
std::string SystemReason();
// The same for an error number a call returned.
std::string SystemReason(int error);

}  // namespace inkflash::host
