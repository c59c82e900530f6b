#include "tools/common/OutputRules.h"

#include <sys/stat.h>

namespace tools {
namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string OutputRefusal(const std::string& path, const OutputRules& rules) {
    struct stat output {};
    if (stat(path.c_str(), &output) != 0) {
        // A dangling link would be replaced as a file; treat it as one.
        if (lstat(path.c_str(), &output) != 0) return "";
    }
    for (const std::string& input : rules.inputs) {
        struct stat st {};
        if (stat(input.c_str(), &st) == 0 && SameFile(st, output)) {
            return input == path ? "is also an input of the command; it is never written over, "
                                   "even with --force"
                                 : "is the same file as the input " + input +
                                       "; it is never written over, even with --force";
        }
    }
    return rules.force ? "" : kOutputExists;
}

}  // namespace tools
