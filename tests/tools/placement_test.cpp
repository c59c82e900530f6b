/*
 * Checks how far an oversized image runs past its own place and which neighbours it lands on. A
 * table feeds kind and size to ReachOf, and Tags flattens the places reached into one string that
 * is compared with the row's. The rows sit on both sides of each limit, so a change to the size or
 * order of a place shows up here. A second, smaller test pins the wording of PlaceName.
 */
#include "tools/model/Placement.h"

#include <gtest/gtest.h>

namespace {

using inkflash::Info;
using inkflash::ModuleKind;

// Joins the tags in the order ReachOf lists them, so the comparison also checks that order:
// nearest place first, as in "oem hard". No places give an empty string.
std::string Tags(const inkpkg::Reach& reach) {
    std::string tags;
    for (const auto* place : reach.places)
        tags += std::string(tags.empty() ? "" : " ") + place->tag;
    return tags;
}

TEST(ReachOf, NamesThePlacesAnImageRunsInto) {
    constexpr int64_t MiB = 1 << 20;
    struct Row {
        ModuleKind kind;
        int64_t size;
        uint64_t bytesOver;
        // For Logo, 24121344 is 2 + 6 + 10 + 4 MiB plus 2048 + 762880 + 287744 bytes, its own room
        // and the six after it. One byte more goes past the end.
        const char* places;
        bool pastTheEnd;
        bool coversVersionRecord;
    } rows[] = {
        {ModuleKind::Boot, 287744, 0, "", false, false},
        {ModuleKind::Boot, 287745, 1, "", true, false},
        {ModuleKind::HardInfo, 762880, 0, "", false, false},
        {ModuleKind::HardInfo, 762881, 1, "boot", false, false},
        {ModuleKind::OEMInfo, 1536, 0, "", false, false},
        {ModuleKind::OEMInfo, 1537, 0, "", false, true},
        {ModuleKind::OEMInfo, 2048, 0, "", false, true},
        {ModuleKind::OEMInfo, 2049, 1, "hard", false, true},
        {ModuleKind::RecKernel, 4 * MiB, 0, "", false, false},
        {ModuleKind::RecKernel, 4 * MiB + 1, 1, "oem", false, false},
        {ModuleKind::RecKernel, 4 * MiB + 1537, 1537, "oem", false, true},
        {ModuleKind::RecKernel, 4 * MiB + 2049, 2049, "oem hard", false, true},
        {ModuleKind::RecFileSystem, 10 * MiB + 1, 1, "rckn", false, false},
        {ModuleKind::Kernel, 6 * MiB + 1, 1, "rcfs", false, false},
        {ModuleKind::Logo, 2 * MiB, 0, "", false, false},
        {ModuleKind::Logo, 24121344, 24121344 - 2 * MiB, "kn rcfs rckn oem hard boot", false, true},
        {ModuleKind::Logo, 24121345, 24121345 - 2 * MiB, "kn rcfs rckn oem hard boot", true, true},
        {ModuleKind::FileSystem, 1024 * MiB, 0, "", false, false},
        {ModuleKind::Boot, 0, 0, "", false, false},
        {ModuleKind::Boot, -5, 0, "", false, false},
    };
    for (const Row& row : rows) {
        const inkpkg::Reach reach = inkpkg::ReachOf(Info(row.kind), row.size);
        SCOPED_TRACE(std::string(Info(row.kind).tag) + " " + std::to_string(row.size));
        EXPECT_EQ(reach.bytesOver, row.bytesOver);
        EXPECT_EQ(Tags(reach), row.places);
        EXPECT_EQ(reach.pastTheEnd, row.pastTheEnd);
        EXPECT_EQ(reach.coversVersionRecord, row.coversVersionRecord);
    }
}

TEST(PlaceName, TellsTheInfoBlock) {
    EXPECT_EQ(inkpkg::PlaceName(Info(ModuleKind::HardInfo)), "the hard info place");
    EXPECT_EQ(inkpkg::PlaceName(Info(ModuleKind::OEMInfo)), "the OEM info place (the info block)");
}

}  // namespace
