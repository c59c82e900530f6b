/*
 * Turns errno into text; call it before another call changes errno.
 */
#include "ToolError.h"

#include <cerrno>
#include <cstring>

namespace inkpkg {

std::string SystemReason() {
    return std::strerror(errno);
}

}  // namespace inkpkg
