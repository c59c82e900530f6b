// What went wrong, and on which file or step; inksim prints it and exits 1.
#pragma once

#include <stdexcept>
#include <string>

namespace inksim {

class InksimError : public std::runtime_error {
  public:
    explicit InksimError(const std::string& what) : std::runtime_error(what) {}
    InksimError(const std::string& subject, const std::string& reason)
        : std::runtime_error(subject + ": " + reason) {}
};

// A command line that cannot run: inksim exits 2.
class UsageError : public InksimError {
  public:
    using InksimError::InksimError;
};

// strerror(errno), for the reason of a failed system call.
std::string SystemReason();

}  // namespace inksim
