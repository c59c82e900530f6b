// The panel model that the fake driver keeps and inksim builds from the
// emulated board's frames: only the rectangle that a refresh request names
// changes, clipped to the screen, from a framebuffer with rows of `stride`
// bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "host/PanelModel.h"

namespace inkflash::host {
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

void Refresh(PanelModel& panel, const PanelRect& area, const std::string& framebuffer) {
    panel.Refresh(area, reinterpret_cast<const unsigned char*>(framebuffer.data()),
                  framebuffer.size(), kStride);
}

// '#' where the panel took the framebuffer's pixel, '.' where it stayed white.
std::string Changed(const PanelModel& panel) {
    std::string rows;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            uint16_t pixel;
            std::memcpy(&pixel, panel.Bytes().data() + (y * kWidth + x) * 2, 2);
            EXPECT_TRUE(pixel == 0xFFFF || pixel == 0x0100 * y + x) << x << "," << y;
            rows += pixel == 0xFFFF ? '.' : '#';
        }
        rows += '\n';
    }
    return rows;
}

TEST(PanelModel, ARefreshChangesOnlyItsRectangle) {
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
        {"not a refresh", 100, {0, 0, 4, 3}, false, "....\n....\n....\n"},
    };
    for (const auto& c : cases) {
        PanelModel panel(kWidth, kHeight, 2);
        const auto area = RefreshRect(c.request, c.args, kWidth, kHeight);
        ASSERT_EQ(area.has_value(), c.hasArea) << c.what;
        if (area) Refresh(panel, *area, Framebuffer());
        EXPECT_EQ(Changed(panel), c.changed) << c.what;
    }
}

TEST(PanelModel, AShortFramebufferLeavesTheRestAsItWas) {
    PanelModel panel(kWidth, kHeight, 2);
    Refresh(panel, {0, 0, kWidth, kHeight}, Framebuffer().substr(0, kStride + 4));
    EXPECT_EQ(Changed(panel), "####\n##..\n....\n");
}

TEST(PanelModel, RefreshesAddUp) {
    PanelModel panel(kWidth, kHeight, 2);
    Refresh(panel, {0, 0, 1, 3}, Framebuffer());
    Refresh(panel, {3, 1, 1, 1}, Framebuffer());
    EXPECT_EQ(Changed(panel), "#...\n#..#\n#...\n");
}

}  // namespace
}  // namespace inkflash::host
