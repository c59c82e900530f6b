// The writer's progress as the updater draws it (ScreenProgress), on the real
// text console over the fake e-ink driver: the percentages drawn over each
// other in the same cells, the final 100%!, and the mismatch box.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/BuiltinInfoGetter.h"
#include "tests/common/CountingStream.h"
#include "tests/common/PackageBuilder.h"
#include "tests/display/eink_fixture.h"
#include "tests/storage/StorageFixture.h"
#include "update/ScreenProgress.h"

namespace inkflash::test {
namespace {

using fake_eink::Image;
using fake_eink::Request;
using inkflash::test::AreaRefresh;

constexpr int kRow = 5;  // the text row where the writer starts drawing
constexpr int kCell = 22;
constexpr int kWhite = 0xFFFF;

// The band of text rows [first, first + rows) as the console would draw `lines` there.
Image ExpectedRows(const std::vector<std::string>& lines) {
    Image rows = inkflash::test::Filled(600, kCell * static_cast<int>(lines.size()), kWhite);
    for (size_t r = 0; r < lines.size(); ++r) {
        const Image cells = fake_eink::render_text(inkflash::test::Font(), lines[r]);
        for (int y = 0; y < cells.height; ++y) {
            for (int x = 0; x < cells.width; ++x) {
                rows.pixels[(kCell * r + y) * 600 + x] = cells.at(x, y);
            }
        }
    }
    return rows;
}

// The refresh of a percentage drawn at the start of the row: its own cells.
Request PercentRefresh(int percent) {
    const int cells = static_cast<int>(std::to_string(percent).size()) + 1;
    return AreaRefresh(0, kRow * kCell, 12 * cells, kCell);
}

class WriterScreen : public inkflash::test::EinkTest {
  protected:
    void SetUp() override {
        EinkTest::SetUp();
        MakeDevice(kWholeEmmc, uint64_t{kSmallBoard} * kSectorSize);
        // Room for the largest image of these tests (sparse): one larger
        // than its partition is refused before its first byte.
        MakeDevice(kFileSystemPartition, 1024 * uint64_t{kFileSystemChunk});
        Open();
        epd_set_xypoint(0, kRow);
        StdoutCapture quiet;
        ASSERT_EQ(m_getter.Init(kSmallBoard), 1);
        m_getter.SetProgress(m_screen);
    }

    int WriteFromZeros(ModuleKind kind, int64_t size) {
        CountingStream zeros({}, size, true, 1 << 16);
        StdoutCapture quiet;
        return m_getter.Update(kind, zeros.stream(), static_cast<int>(size));
    }

    Image TextRows(int first, int count) {
        return fake_eink::crop(Screen(), 0, first * kCell, 600, count * kCell);
    }

    BuiltinInfoGetter m_getter;
    ScreenProgress m_screen;
};

struct ScreenRow {
    const char* name;
    int64_t size;
    std::vector<int> percentages;  // shown, in order, before 100%!
};

void PrintTo(const ScreenRow& row, std::ostream* out) {
    *out << row.name;
}

class WriterPercentages : public WriterScreen, public ::testing::WithParamInterface<ScreenRow> {};

TEST_P(WriterPercentages, SameCellsThenDone) {
    ASSERT_EQ(WriteFromZeros(ModuleKind::FileSystem, GetParam().size), 1);
    std::vector<Request> expected;
    for (int p : GetParam().percentages) expected.push_back(PercentRefresh(p));
    expected.push_back(AreaRefresh(0, kRow * kCell, 600, kCell));  // "100%!\n", its whole row
    EXPECT_EQ(NewRequests(), expected);
    // Nothing of the earlier percentages shows through, and the cursor moved on.
    EXPECT_EQ(TextRows(kRow, 1), ExpectedRows({"100%!"}));
    EXPECT_EQ(epd_get_xpoint(), 0);
    EXPECT_EQ(epd_get_ypoint(), kRow + 1);
}

std::vector<int> OneTo99() {
    std::vector<int> all;
    for (int p = 1; p <= 99; ++p) all.push_back(p);
    return all;
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, WriterPercentages,
    ::testing::Values(ScreenRow{"zero", 0, {}}, ScreenRow{"below_one_chunk", 1000, {}},
                      ScreenRow{"two_chunks_and_rest", 2 * int64_t{kFileSystemChunk} + 7, {50}},
                      ScreenRow{"four_chunks", 4 * int64_t{kFileSystemChunk}, {25, 50, 75}},
                      ScreenRow{"thousand_chunks", 1000 * int64_t{kFileSystemChunk}, OneTo99()}),
    [](const auto& info) { return std::string(info.param.name); });

// The updater keeps one screen progress for the process: a second image
// starts from the first one's 75, so its 0 differs and is shown.
TEST_F(WriterScreen, LastPercentCarriesOverToTheNextImage) {
    const std::vector<int> first = {25, 50, 75};
    for (int image = 0; image < 2; ++image) {
        ASSERT_EQ(WriteFromZeros(ModuleKind::FileSystem, 4 * int64_t{kFileSystemChunk}), 1);
        std::vector<Request> expected;
        if (image == 1) expected.push_back(PercentRefresh(0));
        for (int p : first) expected.push_back(PercentRefresh(p));
        expected.push_back(AreaRefresh(0, kRow * kCell, 600, kCell));
        EXPECT_EQ(NewRequests(), expected) << image;
        epd_set_xypoint(0, kRow);
    }
}

TEST_F(WriterScreen, MismatchShowsTheBox) {
    fault::Reset();
    fault::Rule corrupt{kWholeEmmc, fault::Op::Read, 2};
    corrupt.effect = fault::Effect::Corrupt;
    fault::AddRule(corrupt);
    EXPECT_EQ(WriteFromZeros(ModuleKind::Kernel, 3 * 512), -1);
    fault::Reset();
    EXPECT_EQ(TextRows(kRow, 3),
              ExpectedRows({"!!!!!!!!!!!!!!!!!!!!!!!!!!!", "!  ERROR: data not same!  !",
                            "!!!!!!!!!!!!!!!!!!!!!!!!!!!"}));
    EXPECT_EQ(epd_get_ypoint(), kRow + 3);
}

TEST_F(WriterScreen, OtherKindsShowNothing) {
    for (const ModuleKindInfo& info : kModuleKinds) {
        if (info.showsProgress) continue;
        EXPECT_EQ(WriteFromZeros(info.kind, 1000), 1) << info.tag;
    }
    EXPECT_TRUE(NewRequests().empty());
}

}  // namespace
}  // namespace inkflash::test
