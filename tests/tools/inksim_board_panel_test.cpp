// The emulated board's panel, built on the host from the framebuffer the
// frame tap kept at each refresh request: only the rectangle that the
// request names changes, clipped to the screen, with rows of `stride` bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "EmulatedBoard.h"

namespace inksim {
namespace {

constexpr int kWidth = 4, kHeight = 3;
constexpr size_t kStride = 12;  // 4 pixels and 4 bytes the driver pads each row with

// Pixel (x, y) of the framebuffer is 0x0100 * y + x; the padding is 0xEEEE.
std::string Framebuffer() {
    std::string bytes(kStride * kHeight, '\xEE');
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const uint16_t pixel = static_cast<uint16_t>(0x0100 * y + x);
            std::memcpy(&bytes[y * kStride + x * 2], &pixel, 2);
        }
    }
    return bytes;
}

// '#' where the panel took the framebuffer's pixel, '.' where it stayed white.
std::string Changed(const fake_eink::Image& panel) {
    std::string rows;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const uint16_t pixel = panel.at(x, y);
            EXPECT_TRUE(pixel == 0xFFFF || pixel == 0x0100 * y + x) << x << "," << y;
            rows += pixel == 0xFFFF ? '.' : '#';
        }
        rows += '\n';
    }
    return rows;
}

TEST(BoardPanel, ARefreshChangesOnlyItsRectangle) {
    const struct {
        const char* what;
        unsigned long request;
        std::vector<long long> args;
        bool hasArea;
        const char* changed;
    } cases[] = {
        {"full refresh", 259, {0}, true, "####\n####\n####\n"},
        {"area", 260, {1, 1, 2, 1}, true, "....\n.##.\n....\n"},
        {"area with its LUT", 146, {0, 2, 1, 1, 7}, true, "....\n....\n#...\n"},
        {"area over the edges", 261, {-1, 2, 9, 9}, true, "....\n....\n####\n"},
        {"area outside", 260, {4, 0, 2, 2}, true, "....\n....\n....\n"},
        {"request without its record", 260, {}, false, "....\n....\n....\n"},
    };
    for (const auto& c : cases) {
        fake_eink::Image panel{kWidth, kHeight, std::vector<uint16_t>(kWidth * kHeight, 0xFFFF)};
        int x = 0, y = 0, w = 0, h = 0;
        ASSERT_EQ(RefreshArea(c.request, c.args, kWidth, kHeight, x, y, w, h), c.hasArea)
            << c.what;
        if (c.hasArea) CopyToPanel(panel, Framebuffer(), kStride, x, y, w, h);
        EXPECT_EQ(Changed(panel), c.changed) << c.what;
    }
}

TEST(BoardPanel, AShortFramebufferLeavesTheRestAsItWas) {
    fake_eink::Image panel{kWidth, kHeight, std::vector<uint16_t>(kWidth * kHeight, 0xFFFF)};
    CopyToPanel(panel, Framebuffer().substr(0, kStride + 4), kStride, 0, 0, kWidth, kHeight);
    EXPECT_EQ(Changed(panel), "####\n##..\n....\n");
}

}  // namespace
}  // namespace inksim
