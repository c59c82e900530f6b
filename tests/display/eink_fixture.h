// A framebuffer on the fake e-ink driver for in-process display tests. The
// test binary runs inside a device sandbox; reset() aborts elsewhere.
#pragma once

#include <gtest/gtest.h>
#include <linux/fb.h>

#include <functional>
#include <string>
#include <vector>

#include "display/display.h"
#include "display/eink.h"
#include "display/font_sun12-22.h"
#include "fake_eink/fake_eink.h"
#include "tests/common/TestTranscript.h"

namespace inkflash::test {

using fake_eink::Image;
using fake_eink::Request;

constexpr uint16_t kWhite = 0xFFFF;
constexpr uint16_t kBlack = 0x0000;

inline Request Query(long long w, long long h, long long bpp) {
    return {FBIOGET_VSCREENINFO, {w, h, bpp}};
}
inline Request InitRequest() {
    return {EINK_REQ_INIT, {0}};
}
inline Request FullRefresh() {
    return {EINK_REQ_FULL_REFRESH, {1}};
}
inline Request AreaRefresh(long long x, long long y, long long w, long long h) {
    return {EINK_REQ_AREA_REFRESH, {x, y, w, h}};
}
inline std::vector<Request> InitRequests(long long w = 600, long long h = 800) {
    return {Query(w, h, 16), InitRequest(), FullRefresh()};
}

inline fake_eink::GlyphFont Font() {
    return {static_cast<const unsigned char*>(font_sun_12x22.data), font_sun_12x22.width,
            font_sun_12x22.height};
}

// What a function wrote to standard output.
inline std::string StdoutOf(const std::function<void()>& run) {
    inkflash::test::StdoutCapture capture;
    run();
    return capture.Finish();
}

inline Image Filled(int width, int height, uint16_t value) {
    return Image{width, height, std::vector<uint16_t>(static_cast<size_t>(width) * height, value)};
}

inline fake_eink::Config Geometry(unsigned width, unsigned height, unsigned bpp = 16) {
    fake_eink::Config config;
    config.width = width, config.height = height, config.bpp = bpp;
    config.frames = false;  // the display tests look at requests and memory
    return config;
}

class EinkTest : public testing::Test {
  protected:
    void SetUp() override { fake_eink::reset(Geometry(600, 800)); }
    void TearDown() override { eink_deinit(); }

    // Opens the framebuffer and forgets the requests of the start.
    void Open(const fake_eink::Config& config = Geometry(600, 800)) {
        fake_eink::reset(config);
        ASSERT_EQ(eink_init(), 0);
        ASSERT_EQ(fake_eink::recorded_requests(), InitRequests(config.width, config.height));
        m_since = fake_eink::recorded_requests().size();
    }

    // Requests since Open() (or since the last call of this).
    std::vector<Request> NewRequests() {
        const auto& all = fake_eink::recorded_requests();
        std::vector<Request> fresh(all.begin() + m_since, all.end());
        m_since = all.size();
        return fresh;
    }

    // The mapped pixel memory, as the program sees it.
    uint16_t* Pixels() { return fake_eink::last_mapping().pixels(); }
    Image Screen() {
        const int w = get_screen_width(), h = get_screen_height();
        return Image{w, h, std::vector<uint16_t>(Pixels(), Pixels() + static_cast<size_t>(w) * h)};
    }

  private:
    size_t m_since = 0;
};

}  // namespace inkflash::test
