/*
 * Linear searches of the module table by package tag or by tool name, giving a pointer into it or
 * null.
 */
#include "common/ModuleKinds.h"

#include <cstring>

namespace inkflash {

bool TagMatches(const ModuleKindInfo& info, const unsigned char word[4]) {
    // "kn" compares two bytes, so the word's other two may be anything.
    return std::memcmp(word, info.tag, static_cast<size_t>(info.tagLength)) == 0;
}

const ModuleKindInfo* KindOfTag(const unsigned char word[4]) {
    for (const auto& info : kModuleKinds) {
        if (TagMatches(info, word)) return &info;
    }
    return nullptr;
}

const ModuleKindInfo* KindByName(const char* name) {
    for (const auto& info : kModuleKinds) {
        if (std::strcmp(name, info.tag) == 0) return &info;
    }
    return nullptr;
}

}  // namespace inkflash
