/*
 * Checks that the rooms in the module kind table fill the reserved sectors at the end of the
 * device, and that a four-byte word is matched to the right tag or to none.
 */
#include <gtest/gtest.h>

#include "common/ModuleKinds.h"

namespace inkflash {
namespace {

TEST(ModuleKinds, RoomsTileTheReservedArray) {
    // Ascending places: logo, kernel, rcfs, rckn, oem, hard, boot; each ends
    // where the next begins and boot ends at the last sector.
    const ModuleKind ascending[] = {
        ModuleKind::Logo,    ModuleKind::Kernel,   ModuleKind::RecFileSystem, ModuleKind::RecKernel,
        ModuleKind::OEMInfo, ModuleKind::HardInfo, ModuleKind::Boot};
    uint32_t sectorsFromEnd = kReservedSectors;
    for (ModuleKind kind : ascending) {
        const auto& info = Info(kind);
        EXPECT_EQ(info.offsetFromEnd, sectorsFromEnd * kSectorSize) << info.tag;
        // The room's size gives the next kind's distance from the end, so a gap or overlap shows
        // there, or as a remainder after Boot.
        sectorsFromEnd -= info.roomSectors;
    }
    EXPECT_EQ(sectorsFromEnd, 0u);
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
