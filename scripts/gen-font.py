#!/usr/bin/env python3
"""Writes src/display/font_sun12-22.cpp from the raw 12 x 22 console font.

    scripts/gen-font.py FONT_FILE > src/display/font_sun12-22.cpp

FONT_FILE holds 256 glyphs of 22 rows, two bytes a row (11,264 bytes). Run once;
the output is committed as source.
"""
import sys

WIDTH, HEIGHT, GLYPHS = 12, 22, 256
ROW_BYTES = 2

HEADER = """\
// The built-in 12 x 22 console font.
//
// The glyph data is the Linux kernel's SUN12x22 console font (code page 437),
// distributed under the GNU General Public License, version 2 (see LICENSE).
// Generated once by scripts/gen-font.py; each row of 12 pixels is bits 7..0 of
// its first byte and bits 7..4 of its second, drawn in the comment ('#' is ink).
#include "display/font_sun12-22.h"

#include <cstddef>

namespace {{

constexpr int kGlyphs = {glyphs};
constexpr int kWidth = {width};
constexpr int kHeight = {height};

}}  // namespace

static const unsigned char fontdata_sun12x22[kGlyphs * kHeight * {row_bytes}] = {{
"""

FOOTER = """\
};

namespace {

constexpr font_desc kSun12x22 = {7, "SUN12x22", kWidth, kHeight, fontdata_sun12x22, -1};
// The console finds glyph c at c * height * ((width + 7) / 8) bytes: every
// glyph of the table lies there.
static_assert(sizeof(fontdata_sun12x22) ==
              size_t{kGlyphs} * kSun12x22.height * ((kSun12x22.width + 7) / 8));

}  // namespace

const font_desc font_sun_12x22 = kSun12x22;
"""


def glyph_label(index):
    if 0x20 < index < 0x7F and chr(index) not in "\\'":
        return " '%s'" % chr(index)
    return ""


def row_picture(first, second):
    bits = (first << 8 | second) >> (16 - WIDTH)
    return "".join("#" if bits >> (WIDTH - 1 - i) & 1 else "." for i in range(WIDTH))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    if len(data) != GLYPHS * HEIGHT * ROW_BYTES:
        sys.exit("%s: %d bytes, expected %d" % (sys.argv[1], len(data), GLYPHS * HEIGHT * ROW_BYTES))
    out = [HEADER.format(glyphs=GLYPHS, width=WIDTH, height=HEIGHT, row_bytes=ROW_BYTES)]
    for index in range(GLYPHS):
        out.append("    /* %d 0x%02X%s */\n" % (index, index, glyph_label(index)))
        for row in range(HEIGHT):
            at = (index * HEIGHT + row) * ROW_BYTES
            first, second = data[at], data[at + 1]
            out.append("    0x%02X, 0x%02X, /* %s */\n" % (first, second, row_picture(first, second)))
        if index != GLYPHS - 1:
            out.append("\n")
    out.append(FOOTER)
    sys.stdout.write("".join(out))


if __name__ == "__main__":
    main()
