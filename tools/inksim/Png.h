// PNG pictures of the panel: 16-bit RGB565 pixels as 8-bit RGB.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fake_eink/fake_eink_log.h"

namespace inksim {

// A rectangle in pixels, as a refresh request names it.
struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// 8-bit RGB rows, three bytes a pixel.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bytes;
};

// The panel in RGB; with `outline`, a one-pixel red border drawn just inside
// the rectangle, clipped to the picture (nothing for an empty rectangle).
RgbImage ToRgb(const fake_eink::Image& panel, const std::optional<Rect>& outline = std::nullopt);

// Throws InksimError naming the file when it cannot be written.
void WritePng(const std::string& path, const RgbImage& image);

// The PNG file's bytes, as small as libpng makes them: grey when every pixel
// is grey, at the highest compression (for pictures embedded in a page).
std::string CompactPng(const RgbImage& image);
// `factor` times smaller each way, each pixel the mean of its square,
// darkened (squared) so that thin text stays legible.
RgbImage Shrunk(const RgbImage& image, int factor);

// For tests: the RGB rows of a PNG written by WritePng.
RgbImage ReadPng(const std::string& path);

}  // namespace inksim
