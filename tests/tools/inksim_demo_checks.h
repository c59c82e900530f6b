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

// From the first "=== inksim report:" line on: the reports, without the
// updater's consoles before them, which the update tests hold.
std::string Reports(const std::string& output);
// "loop" as root, where a sandbox board's partitions are views of its eMMC,
// "files" otherwise, where they are files of their own: the reports differ.
std::string BoardKind();

}  // namespace inksim_test
