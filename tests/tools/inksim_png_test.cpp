// Panel pictures: RGB565 to RGB, the outline of the refreshed rectangle, and
// PNG files that read back as written.
#include <gtest/gtest.h>

#include "tests/tools/ToolTestSupport.h"
#include "tools/inksim/InksimError.h"
#include "tools/inksim/Png.h"

namespace inksim {
namespace {

// Makes small panels of known pixels, converts them with ToRgb and checks the resulting bytes,
// directly or after a trip through a PNG file. Filled supplies the one-colour panels, and OnBorder
// works out independently of the drawing code which pixels an outline should cover. The folders
// for the PNG files last as long as their test.
fake_eink::Image Filled(int width, int height, uint16_t value) {
    return fake_eink::Image{width, height,
                            std::vector<uint16_t>(static_cast<size_t>(width) * height, value)};
}

struct ColourCase {
    uint16_t pixel;
    uint8_t r, g, b;
};

TEST(PanelColours, Rgb565ExpandsToFullRange) {
    // The high bits of a channel are repeated in its low bits, so full stays full. In 0x8410 red
    // is 10000, which becomes 10000100 = 0x84, and green is 100000, which becomes 10000010 = 0x82.
    const ColourCase cases[] = {
        {0xFFFF, 0xFF, 0xFF, 0xFF}, {0x0000, 0x00, 0x00, 0x00}, {0xF800, 0xFF, 0x00, 0x00},
        {0x07E0, 0x00, 0xFF, 0x00}, {0x001F, 0x00, 0x00, 0xFF}, {0x8410, 0x84, 0x82, 0x84},
    };
    for (const auto& c : cases) {
        const RgbImage rgb = ToRgb(Filled(1, 1, c.pixel));
        ASSERT_EQ(rgb.bytes.size(), 3u);
        EXPECT_EQ(rgb.bytes[0], c.r) << std::hex << c.pixel;
        EXPECT_EQ(rgb.bytes[1], c.g) << std::hex << c.pixel;
        EXPECT_EQ(rgb.bytes[2], c.b) << std::hex << c.pixel;
    }
}

// Uses the rectangle's own edges, not those of the picture. For {15, 8, 10, 10} on 20 x 12 the
// right edge is column 24 and the bottom edge row 17, so just column 15 and row 8 show.
bool OnBorder(const Rect& r, int x, int y) {
    if (r.w <= 0 || r.h <= 0) return false;
    const bool inside = x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
    return inside && (x == r.x || x == r.x + r.w - 1 || y == r.y || y == r.y + r.h - 1);
}

TEST(PanelOutline, PaintsOnlyTheBorderThatLiesOnThePicture) {
    constexpr int kWidth = 20, kHeight = 12;
    const struct {
        const char* what;
        Rect rect;
    } cases[] = {
        {"inside", {3, 2, 6, 4}},
        {"one pixel", {5, 5, 1, 1}},
        {"whole picture", {0, 0, kWidth, kHeight}},
        {"past the right and bottom edges", {15, 8, 10, 10}},
        {"a negative corner", {-3, -2, 6, 5}},
        {"empty", {4, 4, 0, 3}},
        {"negative size", {4, 4, 3, -1}},
        {"wholly outside", {30, 30, 4, 4}},
    };
    for (const auto& c : cases) {
        const RgbImage rgb = ToRgb(Filled(kWidth, kHeight, 0xFFFF), c.rect);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                const uint8_t* p = &rgb.bytes[(static_cast<size_t>(y) * kWidth + x) * 3];
                // Red is matched loosely, so the outline's exact shade may change, but a pixel
                // that is not red must be pure white.
                const bool red = p[0] > 0xC0 && p[1] < 0x40 && p[2] < 0x40;
                const bool white = p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF;
                ASSERT_EQ(red, OnBorder(c.rect, x, y)) << c.what << " at " << x << "," << y;
                ASSERT_EQ(white, !red) << c.what << " at " << x << "," << y;
            }
        }
    }
}

TEST(PanelPng, ReadsBackAsWritten) {
    inkflash::test::TempDir dir;
    fake_eink::Image panel = Filled(7, 5, 0xFFFF);
    // The factor spreads the values over all three channels; the last, 34 * 2749 = 93466, wraps to
    // 27930. With 35 different pixels and unequal sides, swapped rows, columns or channels would
    // show.
    for (size_t i = 0; i < panel.pixels.size(); ++i)
        panel.pixels[i] = static_cast<uint16_t>(i * 2749);
    const RgbImage rgb = ToRgb(panel, Rect{1, 1, 3, 3});
    WritePng(dir / "frame.png", rgb);
    const RgbImage back = ReadPng(dir / "frame.png");
    EXPECT_EQ(back.width, 7);
    EXPECT_EQ(back.height, 5);
    EXPECT_EQ(back.bytes, rgb.bytes);
}

TEST(PanelPng, AFileThatCannotBeWrittenIsNamed) {
    inkflash::test::TempDir dir;
    const std::string path = dir / "no-such-folder/frame.png";
    try {
        WritePng(path, ToRgb(Filled(2, 2, 0)));
        // Reached when no error came. An exception of another type is not caught here and fails
        // the test through gtest.
        FAIL() << "no error";
    } catch (const InksimError& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace inksim
