// The built-in font table and its descriptor.
#include <gtest/gtest.h>

#include <cstdint>

#include "display/font_sun12-22.h"

namespace {

const unsigned char* Glyphs() {
    return static_cast<const unsigned char*>(font_sun_12x22.data);
}

// FNV-1a over the 11,264 bytes of the font file the table was generated from.
TEST(Font, TableMatchesTheFontFile) {
    uint32_t hash = 2166136261u;
    for (int i = 0; i < 256 * 22 * 2; ++i) hash = (hash ^ Glyphs()[i]) * 16777619u;
    EXPECT_EQ(hash, 0x16ed2c73u);
}

TEST(Font, UnusedLowBitsOfEveryRowAreClear) {
    for (int row = 0; row < 256 * 22; ++row) EXPECT_EQ(Glyphs()[2 * row + 1] & 0x0F, 0) << row;
}

struct GlyphRow {
    int glyph, row;
    uint8_t first, second;
};

class FontRow : public testing::TestWithParam<GlyphRow> {};

TEST_P(FontRow, FollowsCodePage437) {
    const GlyphRow& c = GetParam();
    const unsigned char* row = Glyphs() + 44 * c.glyph + 2 * c.row;
    EXPECT_EQ(row[0], c.first);
    EXPECT_EQ(row[1], c.second);
}

INSTANTIATE_TEST_SUITE_P(Glyphs, FontRow,
                         testing::Values(GlyphRow{'A', 2, 0x06, 0x00},   // apex of the A
                                         GlyphRow{'A', 15, 0xE0, 0xF0},  // its feet
                                         GlyphRow{' ', 10, 0x00, 0x00},
                                         GlyphRow{0xDB, 0, 0xFF, 0xF0},  // full block
                                         GlyphRow{0xDB, 21, 0xFF, 0xF0}));

}  // namespace
