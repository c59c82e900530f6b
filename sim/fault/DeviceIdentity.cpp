/*
 * Recognises a device by comparing stat results: DeviceNamed looks up each candidate path and lets
 * SameDevice judge, so the name used to open it does not matter.
 */
#include "fault/DeviceIdentity.h"

namespace inkflash::fault {

bool SameDevice(const struct stat64& node, const struct stat64& st) {
    if (S_ISBLK(st.st_mode)) return S_ISBLK(node.st_mode) && node.st_rdev == st.st_rdev;
    return S_ISREG(st.st_mode) && S_ISREG(node.st_mode) && node.st_dev == st.st_dev &&
           node.st_ino == st.st_ino;
}

const std::string* DeviceNamed(const struct stat64& st, const std::vector<std::string>& paths) {
    if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) return nullptr;
    for (const std::string& path : paths) {
        struct stat64 node {};
        // A path that does not exist is skipped; of two names for one node the first listed wins.
        if (stat64(path.c_str(), &node) == 0 && SameDevice(node, st)) return &path;
    }
    return nullptr;
}

}  // namespace inkflash::fault
