/*
 * Text on a panel picture is found by drawing the wanted string with the console font and
 * comparing its bytes with the picture, one row of cells after another. RowsShowing makes that
 * search with Crop, and the two Expect functions judge a frame by the rows it returns. Pixels are
 * three bytes, row after row, and the match is exact: one differing colour byte hides a text.
 * Reports and BoardKind serve the comparison of printed reports with golden files.
 */
#include "tests/tools/inksim_demo_checks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "display/font_sun12-22.h"
#include "tools/inksim/Files.h"

namespace inksim_test {
namespace {

using inksim::RgbImage;

// The text as the console font draws it, in the PNG's colours.
RgbImage Glyphs(const std::string& text) {
    const fake_eink::GlyphFont font{static_cast<const unsigned char*>(font_sun_12x22.data),
                                    kCellWidth, kCellHeight};
    return inksim::ToRgb(fake_eink::render_text(font, text));
}

}  // namespace

// Nothing is clipped: the rectangle must lie inside the image.
RgbImage Crop(const RgbImage& image, int x, int y, int w, int h) {
    RgbImage part{w, h, {}};
    for (int row = y; row < y + h; ++row) {
        const auto* begin = &image.bytes[(static_cast<size_t>(row) * image.width + x) * 3];
        part.bytes.insert(part.bytes.end(), begin, begin + static_cast<size_t>(w) * 3);
    }
    return part;
}

std::vector<int> RowsShowing(const RgbImage& panel, const std::string& text) {
    const RgbImage expected = Glyphs(text);
    std::vector<int> rows;
    // Only whole cell rows count: a height of 800 gives rows 0 to 35 (36 * 22 = 792).
    for (int row = 0; (row + 1) * kCellHeight <= panel.height; ++row) {
        const RgbImage cells = Crop(panel, 0, row * kCellHeight, expected.width, kCellHeight);
        if (cells.bytes == expected.bytes) rows.push_back(row);
    }
    return rows;
}

bool AllWhite(const RgbImage& image) {
    for (uint8_t b : image.bytes) {
        if (b != 0xFF) return false;
    }
    return true;
}

void ExpectEndBanner(const RgbImage& panel, const std::string& what) {
    const std::vector<int> rows = RowsShowing(panel, "------    The End    -------");
    // Guards rows[0] below; with the banner on row 10, the rules must be on rows 8 and 12 and
    // nowhere else.
    ASSERT_EQ(rows.size(), 1u) << what;
    EXPECT_EQ(RowsShowing(panel, "----------------------------"),
              (std::vector<int>{rows[0] - 2, rows[0] + 2}))
        << what;
}

void ExpectMidUpdateNotice(const std::string& frames) {
    std::string last;
    for (const auto& name : inksim::FolderEntries(frames)) {
        // The last match wins, so this relies on FolderEntries giving the names in order.
        if (name.rfind("start1-", 0) == 0) last = name;
    }
    ASSERT_FALSE(last.empty()) << "no frame of the first start in " << frames;
    const RgbImage panel = inksim::ReadPng(frames + "/" + last);
    EXPECT_EQ(RowsShowing(panel, "To be continued, don't do anything!").size(), 1u) << last;
    EXPECT_TRUE(RowsShowing(panel, "------    The End    -------").empty()) << last;
}

std::string Reports(const std::string& output) {
    // mkdosfs gives the books partition a volume ID of the moment: a byte of
    // it that happens to equal the blank eMMC's makes one byte fewer changed.
    static const std::regex formatted(
        R"re((partition 1 \(books\) +(separate file|sectors [0-9]+-[0-9]+) +)[0-9]+ of)re");
    const size_t at = output.find("=== inksim report:");
    return at == std::string::npos ? ""
                                   : std::regex_replace(output.substr(at), formatted, "$1<FAT> of");
}

std::string BoardKind() {
    return geteuid() == 0 ? "loop" : "files";
}

}  // namespace inksim_test
