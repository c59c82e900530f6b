#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/ModuleKinds.h"

namespace inkflash {
namespace {

TEST(ModuleKinds, RoomsTileTheReservedArray) {
    // The kinds of the reserved area in ascending places (logo, kernel, rcfs,
    // rckn, oem, hard, boot today): each ends where the next begins and the
    // last ends at the last sector.
    std::vector<const ModuleKindInfo*> ascending;
    for (const ModuleKindInfo& info : kModuleKinds) {
        if (info.offsetFromEnd != 0) ascending.push_back(&info);
    }
    std::sort(ascending.begin(), ascending.end(),
              [](const auto* a, const auto* b) { return a->offsetFromEnd > b->offsetFromEnd; });
    ASSERT_FALSE(ascending.empty());
    uint32_t sectorsFromEnd = kReservedSectors;
    for (const ModuleKindInfo* info : ascending) {
        EXPECT_EQ(info->offsetFromEnd, sectorsFromEnd * kSectorSize) << info->tag;
        sectorsFromEnd -= info->roomSectors;
    }
    EXPECT_EQ(sectorsFromEnd, 0u);
}

// The fuzz dictionary holds every tag as a package stores it (padded with
// zero bytes to 4), so that a new kind's tag reaches the fuzzer.
TEST(ModuleKinds, FuzzDictionaryHoldsEveryTag) {
    std::ifstream dict(std::string(INKFLASH_SOURCE_DIR) + "/fuzz/package.dict");
    ASSERT_TRUE(dict);
    std::set<std::string> lines;
    for (std::string line; std::getline(dict, line);) lines.insert(line);
    for (const ModuleKindInfo& info : kModuleKinds) {
        std::string entry = std::string("\"") + info.tag;
        for (int i = info.tagLength; i < 4; ++i) entry += "\\x00";
        entry += "\"";
        EXPECT_EQ(lines.count(entry), 1u) << entry << " is not in fuzz/package.dict";
    }
}

TEST(ModuleKinds, TagsMatchOverTheirOwnLength) {
    struct Row {
        unsigned char word[4];
        const char* expected;
    } rows[] = {
        {{'o', 'e', 'm', 'X'}, "oem"},  {{'k', 'n', 0, 0}, "kn"},
        {{'f', 's', '1', '2'}, "fs"},   {{'b', 'o', 'o', 0}, nullptr},
        {{'r', 'c', 'k', 0}, nullptr},  {{'B', 'o', 'o', 't'}, nullptr},
        {{'b', 'o', 'o', 't'}, "boot"},
    };
    // Bytes after a tag's length are ignored, so "oemX" gives oem; "boo" is too short for boot,
    // and case counts.
    for (const auto& row : rows) {
        const ModuleKindInfo* kind = KindOfTag(row.word);
        if (row.expected == nullptr) {
            EXPECT_EQ(kind, nullptr);
        } else {
            ASSERT_NE(kind, nullptr);
            EXPECT_STREQ(kind->tag, row.expected);
        }
    }
}

}  // namespace
}  // namespace inkflash
