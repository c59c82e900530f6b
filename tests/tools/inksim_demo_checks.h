// Checks of what `inksim demo` leaves, for every backend: the report's lines
// and text on a panel picture, found by drawing the expected glyphs from the
// console font (cells of 12 x 22 pixels from the left edge), not by a stored
// picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/inksim/Png.h"

namespace inksim_test {

constexpr int kCellWidth = 12, kCellHeight = 22;

inksim::RgbImage Crop(const inksim::RgbImage& image, int x, int y, int w, int h);
// The rows of cells whose first cells show `text`.
std::vector<int> RowsShowing(const inksim::RgbImage& panel, const std::string& text);
bool AllWhite(const inksim::RgbImage& image);
// The end banner's rows: "The End" with a rule two rows above and below it.
void ExpectEndBanner(const inksim::RgbImage& panel, const std::string& what);
// The last frame of the first start in `frames` (PNGs startS-NNN.png) shows
// the mid-update reboot's notice, and no end banner yet.
void ExpectMidUpdateNotice(const std::string& frames);

// The demo's report on an eMMC of `sectors` sectors: a factory install in one
// start, then a field update whose first start writes the new boot image and
// takes the mid-update reboot, and whose second start finishes.
void ExpectDemoReport(const std::string& report, uint64_t sectors);

}  // namespace inksim_test
