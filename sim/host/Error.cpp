/*
 * Turns an error number, by default the current errno, into strerror's text.
 */
#include "host/Error.h"

#include <cerrno>
#include <cstring>

namespace inkflash::host {

std::string SystemReason() {
    return SystemReason(errno);
}

std::string SystemReason(int error) {
    return std::strerror(error);
}

}  // namespace inkflash::host
