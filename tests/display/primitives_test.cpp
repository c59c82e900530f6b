// Drawing primitives: what each one writes and clips, what it marks, and the
// refresh that a following eink_update(0) asks for.
#include <climits>
#include <cstring>

#include "tests/display/eink_fixture.h"

namespace inkflash::test {
namespace {

// The two bytes differ, so a fill that swapped them or wrote one of them twice would show up in
// the comparison.
constexpr uint16_t kValue = 0x1234;

// Neighbours differ by 31 across and 977 down, so a write that lands one pixel or one row off is
// noticed. The sum is taken in int and the cast keeps its low 16 bits: (599, 799) gives 799192,
// stored as 12760.
uint16_t Background(int x, int y) {
    return static_cast<uint16_t>(x * 31 + y * 977);
}
// Coordinates count from the image's own corner, not the screen's. For an image up to 600 by 800
// the sum stays at or below 14580, so it never reaches bit 15, which marks every image pixel and
// keeps it apart from kValue.
uint16_t ImagePixel(int i, int j) {
    return static_cast<uint16_t>(0x8000 | (i * 7 + j * 13));
}

// Selects the library call in Call and the matching pixel rule in Expected; a new value needs a
// case in both switches.
enum class Op { DrawPixel, SetRect, DrawRect, DrawArea, DrawAreaEx, ConArea };

// One row drives the whole check: the call's arguments, its output, and the refresh that follows.
// DrawPixel rows leave w and h at 0 because neither the call nor the model uses them. An empty
// refresh means that eink_update(0) must send nothing.
struct PrimitiveCase {
    const char* name;
    Op op;
    int x, y, w, h;
    std::string out;               // what the call itself prints
    std::vector<Request> refresh;  // what eink_update(0) then sends
    // Output of eink_update(0) itself, needed where a primitive marked a box that runs past the
    // panel: the update then prints a message and sends no request.
    std::string refresh_out = "";
};

bool OnScreen(long long x, long long y) {
    return x >= 0 && x < 600 && y >= 0 && y < 800;
}

// What the screen must hold afterwards, pixel by pixel.
Image Expected(const PrimitiveCase& c) {
    // Pixels are appended row by row, so (x, y) is found at y * 600 + x, the index used below.
    Image screen{600, 800, {}};
    for (int y = 0; y < 800; ++y)
        for (int x = 0; x < 600; ++x) screen.pixels.push_back(Background(x, y));
    // Negative arguments become huge unsigned values and are added in 64 bits, so they cannot wrap
    // back into range. For x = -1 and w = 2 the sum is 4294967297 and is refused, where a 32-bit
    // sum would be 1 and pass. An empty rectangle at (600, 800) still fits, since 600 <= 600.
    const bool draw_rect_fits =
        static_cast<uint64_t>(static_cast<unsigned>(c.x)) + static_cast<unsigned>(c.w) <= 600 &&
        static_cast<uint64_t>(static_cast<unsigned>(c.y)) + static_cast<unsigned>(c.h) <= 800;
    // Pixel rows carry a size of 0 by 0, which would make the loops below skip the one pixel that
    // the call draws.
    const int w = c.op == Op::DrawPixel ? 1 : c.w, h = c.op == Op::DrawPixel ? 1 : c.h;
    for (long long j = c.y; j < static_cast<long long>(c.y) + h; ++j) {
        for (long long i = c.x; i < static_cast<long long>(c.x) + w; ++i) {
            // Clipping is modelled per pixel: whatever falls outside is dropped and the rest of
            // the shape is still drawn.
            if (!OnScreen(i, j)) continue;
            uint16_t& pixel = screen.pixels[j * 600 + i];
            switch (c.op) {
                case Op::DrawPixel:
                case Op::SetRect:
                    pixel = kValue;
                    break;
                case Op::DrawRect:
                    // The exception to per-pixel clipping: a rectangle that does not fit is
                    // refused whole. With x = 591 and w = 10 even the nine columns on the screen
                    // stay background.
                    if (draw_rect_fits) pixel = kValue;
                    break;
                case Op::DrawArea:
                case Op::DrawAreaEx:
                    // The offset is taken from the unclipped corner, so clipping must skip image
                    // columns, not shift them: at x = -5, screen column 0 shows image column 5.
                    pixel = ImagePixel(i - c.x, j - c.y);
                    break;
                case Op::ConArea:
                    // Depends on the background already in the pixel. The operand of ~ is promoted
                    // to int, hence the cast back to 16 bits.
                    pixel = static_cast<uint16_t>(~pixel);
                    break;
            }
        }
    }
    return screen;
}

class Primitive : public EinkTest, public testing::WithParamInterface<PrimitiveCase> {
  protected:
    void SetUp() override {
        EinkTest::SetUp();
        Open();
        // The pattern is written straight into the pixels, not through a primitive, so set-up adds
        // no mark that would widen the expected refresh boxes.
        for (int y = 0; y < 800; ++y)
            for (int x = 0; x < 600; ++x) Pixels()[y * 600 + x] = Background(x, y);
    }
    void Call(const PrimitiveCase& c) {
        // Holds the full unclipped image, w pixels to a row with no padding, so the call has to
        // step over the clipped parts itself. A negative width, as in DrawRectHuge, leaves it
        // empty.
        std::vector<uint16_t> image;
        for (int j = 0; j < c.h; ++j)
            for (int i = 0; i < c.w; ++i) image.push_back(ImagePixel(i, j));
        switch (c.op) {
            case Op::DrawPixel:
                eink_drawpixel(c.x, c.y, kValue);
                break;
            case Op::SetRect:
                // The result is 0 even when nothing is drawn, as in SetRectOffScreen and
                // SetRectEmpty.
                EXPECT_EQ(eink_set_rect(c.x, c.y, c.w, c.h, kValue), 0);
                break;
            case Op::DrawRect:
                draw_rect(c.x, c.y, c.w, c.h, kValue);
                break;
            case Op::DrawArea:
                eink_drawarea(c.x, c.y, c.w, c.h, image.data());
                break;
            case Op::DrawAreaEx:
                eink_drawarea_ex(c.x, c.y, c.w, c.h, image.data());
                break;
            case Op::ConArea:
                eink_con_area(c.x, c.y, c.w, c.h);
                break;
        }
    }
};

// The order matters: requests are checked before eink_update(0) to show that the primitive only
// marks, and again afterwards to see what its mark turned into.
TEST_P(Primitive, ClipsMarksAndRefreshes) {
    const PrimitiveCase& c = GetParam();
    EXPECT_EQ(StdoutOf([&] { Call(c); }), c.out);
    EXPECT_EQ(Screen(), Expected(c));
    EXPECT_EQ(NewRequests(), std::vector<Request>{}) << "a primitive asks for no refresh";
    EXPECT_EQ(StdoutOf([] { eink_update(0); }), c.refresh_out);
    EXPECT_EQ(NewRequests(), c.refresh);
}

// Printed in two places: by draw_rect when it refuses a rectangle, and by eink_update(0) when the
// marked box leaves the panel.
const char kOverFlow[] = "over flow\n";

// Expected boxes start at a row rounded down to a multiple of 4, while x is kept. eink_drawarea
// and eink_con_area also mark one column and one row beyond the shape, cut at the screen edge:
// AreaInside covers rows 101 to 110, marks up to 111 and starts at 100, giving 12 rows.
// eink_drawarea_ex marks no extra, giving 11. draw_rect marks nothing, so even its fitting rows
// expect no refresh.
INSTANTIATE_TEST_SUITE_P(
    Edges, Primitive,
    testing::Values(
        PrimitiveCase{"PixelLeft", Op::DrawPixel, -1, 0, 0, 0, "", {}},
        PrimitiveCase{"PixelRight", Op::DrawPixel, 600, 0, 0, 0, "", {}},
        PrimitiveCase{"PixelTop", Op::DrawPixel, 0, -1, 0, 0, "", {}},
        PrimitiveCase{"PixelBottom", Op::DrawPixel, 0, 800, 0, 0, "", {}},
        PrimitiveCase{
            "PixelLast", Op::DrawPixel, 599, 799, 0, 0, "", {AreaRefresh(599, 796, 1, 4)}},

        PrimitiveCase{"SetRectInside", Op::SetRect, 10, 20, 5, 5, "", {AreaRefresh(10, 20, 5, 5)}},
        PrimitiveCase{"SetRectLeftTop", Op::SetRect, -5, -5, 10, 10, "", {AreaRefresh(0, 0, 5, 5)}},
        PrimitiveCase{"SetRectRight", Op::SetRect, 595, 10, 10, 3, "", {AreaRefresh(595, 8, 5, 5)}},
        PrimitiveCase{
            "SetRectBottom", Op::SetRect, 10, 797, 3, 10, "", {AreaRefresh(10, 796, 3, 4)}},
        PrimitiveCase{"SetRectOffScreen", Op::SetRect, 600, 0, 5, 5, "", {}},
        PrimitiveCase{"SetRectEmpty", Op::SetRect, 10, 10, 0, 5, "", {}},

        PrimitiveCase{"DrawRectRightFits", Op::DrawRect, 590, 0, 10, 10, "", {}},
        PrimitiveCase{"DrawRectRight", Op::DrawRect, 591, 0, 10, 10, kOverFlow, {}},
        PrimitiveCase{"DrawRectBottomFits", Op::DrawRect, 0, 790, 10, 10, "", {}},
        PrimitiveCase{"DrawRectBottom", Op::DrawRect, 0, 791, 10, 10, kOverFlow, {}},
        PrimitiveCase{"DrawRectLeft", Op::DrawRect, -1, 0, 10, 10, kOverFlow, {}},
        PrimitiveCase{"DrawRectTop", Op::DrawRect, 0, -1, 10, 10, kOverFlow, {}},
        PrimitiveCase{"DrawRectSumWouldWrap", Op::DrawRect, -1, 0, 2, 1, kOverFlow, {}},
        PrimitiveCase{"DrawRectHuge", Op::DrawRect, 0, 0, -1, 1, kOverFlow, {}},
        PrimitiveCase{"DrawRectEmpty", Op::DrawRect, 600, 800, 0, 0, "", {}},

        PrimitiveCase{
            "AreaInside", Op::DrawArea, 100, 101, 10, 10, "", {AreaRefresh(100, 100, 11, 12)}},
        PrimitiveCase{
            "AreaWholeScreen", Op::DrawArea, 0, 0, 600, 800, "", {AreaRefresh(0, 0, 600, 800)}},
        PrimitiveCase{"AreaRight", Op::DrawArea, 595, 0, 10, 10, "", {AreaRefresh(595, 0, 5, 11)}},
        PrimitiveCase{"AreaBottom", Op::DrawArea, 0, 795, 10, 10, "", {AreaRefresh(0, 792, 11, 8)}},
        PrimitiveCase{"AreaLeft", Op::DrawArea, -5, 10, 10, 10, "", {AreaRefresh(0, 8, 6, 13)}},
        PrimitiveCase{"AreaTop", Op::DrawArea, 10, -5, 10, 10, "", {AreaRefresh(10, 0, 11, 6)}},

        PrimitiveCase{"AreaExInside",
                      Op::DrawAreaEx,
                      100,
                      101,
                      10,
                      10,
                      "eink_drawarea: 100, 101, 109, 110\n",
                      {AreaRefresh(100, 100, 10, 11)}},
        PrimitiveCase{"AreaExRight",
                      Op::DrawAreaEx,
                      595,
                      0,
                      10,
                      10,
                      "eink_drawarea: 595, 0, 604, 9\n",
                      {},
                      kOverFlow},
        PrimitiveCase{"AreaExBottom",
                      Op::DrawAreaEx,
                      0,
                      795,
                      10,
                      10,
                      "eink_drawarea: 0, 795, 9, 804\n",
                      {},
                      kOverFlow},
        PrimitiveCase{"AreaExLeft",
                      Op::DrawAreaEx,
                      -5,
                      10,
                      10,
                      10,
                      "eink_drawarea: 0, 10, 4, 19\n",
                      {AreaRefresh(0, 8, 5, 12)}},
        PrimitiveCase{"AreaExTop",
                      Op::DrawAreaEx,
                      10,
                      -5,
                      10,
                      10,
                      "eink_drawarea: 10, 0, 19, 4\n",
                      {AreaRefresh(10, 0, 10, 5)}},
        PrimitiveCase{"AreaExWhollyLeft",
                      Op::DrawAreaEx,
                      -20,
                      0,
                      10,
                      10,
                      "eink_drawarea: 0, 0, 0, 9\n",
                      {AreaRefresh(0, 0, 1, 10)}},

        PrimitiveCase{"InvertInside", Op::ConArea, 10, 20, 5, 5, "", {AreaRefresh(10, 20, 6, 6)}},
        PrimitiveCase{"InvertRightBottom",
                      Op::ConArea,
                      590,
                      790,
                      20,
                      20,
                      "",
                      {AreaRefresh(590, 788, 10, 12)}},
        PrimitiveCase{"InvertLeftTop", Op::ConArea, -3, -3, 5, 5, "", {AreaRefresh(0, 0, 3, 3)}}),
    [](const testing::TestParamInfo<PrimitiveCase>& info) { return info.param.name; });

// The box runs from column 20 of the rectangle to column 501 of the image, 482 wide. Its top is
// the image's row 10 rounded down to 8, its bottom is row 701, one past the inverted pixel, so it
// is 694 high.
TEST_F(EinkTest, MarksAddUpToTheirBoundingBox) {
    Open();
    const uint16_t image[4] = {};
    eink_drawpixel(300, 400, kBlack);
    eink_set_rect(20, 30, 2, 2, kBlack);
    // Captured only to keep the coordinates this call prints out of the test's output.
    StdoutOf([&] { eink_drawarea_ex(500, 10, 2, 2, image); });
    eink_con_area(100, 700, 1, 1);
    eink_update(0);
    EXPECT_EQ(NewRequests(), std::vector<Request>{AreaRefresh(20, 8, 482, 694)});
}

// Two of the three squares hang over an edge, so clipping must pick the same pixels on both
// passes. That one pass really changes pixels is checked by the Invert cases above.
TEST_F(EinkTest, InvertingTwiceRestoresEveryPixel) {
    Open();
    for (int i = 0; i < 600 * 800; ++i) Pixels()[i] = Background(i % 600, i / 600);
    const Image before = Screen();
    for (int pass = 0; pass < 2; ++pass) {
        eink_con_area(10, 20, 5, 5);
        eink_con_area(590, 790, 20, 20);
        eink_con_area(-3, -3, 5, 5);
    }
    EXPECT_EQ(Screen(), before);
}

// Only the low byte of value reaches the screen, in both halves of each pixel: 0x1234 gives
// 0x3434.
struct FillCase {
    uint16_t value, pixel;
};

class SetScreen : public EinkTest, public testing::WithParamInterface<FillCase> {};

TEST_P(SetScreen, FillsEveryByteWithTheLowByteAndMarksAll) {
    Open();
    eink_set_screen(GetParam().value);
    EXPECT_EQ(Screen(), Filled(600, 800, GetParam().pixel));
    eink_update(0);
    EXPECT_EQ(NewRequests(), std::vector<Request>{AreaRefresh(0, 0, 600, 800)});
}

INSTANTIATE_TEST_SUITE_P(Values, SetScreen,
                         testing::Values(FillCase{0xFFFF, 0xFFFF}, FillCase{0x0000, 0x0000},
                                         FillCase{0x1234, 0x3434}, FillCase{0x00AB, 0xABAB}));

// Each 4-bit field moves half-way toward the level's nibble.
uint16_t Blend(uint16_t pixel, uint32_t level) {
    uint16_t result = 0;
    for (int shift = 0; shift < 16; shift += 4) {
        const unsigned field = pixel >> shift & 0xF;
        // Shifts 0 and 8 take the low nibble of the level, shifts 4 and 12 the high one, so both
        // bytes of a pixel get the same target.
        const unsigned target = shift % 8 == 0 ? (level & 0xF) : (level >> 4 & 0xF);
        // Each half is rounded down before adding, so the sum is at most 7 + 7 = 14 and cannot
        // carry into the next field. That is why full level over 0xFFFF gives 0xEEEE. For 0xAB at
        // level 0x3C: 5 + 1 = 6 and 5 + 6 = 0xB, hence 0x6B.
        result |= static_cast<uint16_t>((field / 2 + target / 2) << shift);
    }
    return result;
}

// fill needs two equal bytes: eink_set_screen repeats the low one, while eink_drawpixel in the
// test writes the value whole.
struct MaskCase {
    uint16_t fill;
    uint32_t level;
    uint16_t pixel;
};

class Mask : public EinkTest, public testing::WithParamInterface<MaskCase> {};

TEST_P(Mask, BlendsEveryFieldAndMarksThePanel) {
    const MaskCase& c = GetParam();
    Open();
    eink_set_screen(c.fill);
    // Sends off the full-screen mark left by eink_set_screen. The pixel drawn next leaves a small
    // mark without changing the picture, so the full refresh at the end must come from eink_mask.
    eink_update(0);
    eink_drawpixel(5, 5, c.fill);
    NewRequests();
    EXPECT_EQ(eink_mask(c.level), 0);
    EXPECT_EQ(Screen(), Filled(600, 800, c.pixel));
    // Checks the table against the field-by-field model, so a mistyped expectation is caught apart
    // from the library.
    EXPECT_EQ(c.pixel, Blend(c.fill, c.level));
    eink_update(0);
    EXPECT_EQ(NewRequests(), std::vector<Request>{AreaRefresh(0, 0, 600, 800)});
}

INSTANTIATE_TEST_SUITE_P(Levels, Mask,
                         testing::Values(MaskCase{0xFFFF, 0xFF, 0xEEEE},
                                         MaskCase{0x0000, 0, 0x0000}, MaskCase{0xFFFF, 0, 0x7777},
                                         MaskCase{0x0000, 0xFF, 0x7777},
                                         MaskCase{0x3434, 0x88, 0x5656},
                                         MaskCase{0xABAB, 0x3C, 0x6B6B}));

TEST_F(EinkTest, MaskTakesWholeWordsAndMarksTheFixedPanel) {
    Open(Geometry(3, 1));  // six bytes: one word, and one pixel left over
    eink_mask(0xFF);
    EXPECT_EQ(Screen(), (Image{3, 1, {0xEEEE, 0xEEEE, 0xFFFF}}));
    // The mark covers 600 by 800 whatever the geometry, which is too large for this 3 by 1 panel,
    // so the update refuses it.
    EXPECT_EQ(StdoutOf([] { eink_update(0); }), "over flow\n");
    EXPECT_EQ(NewRequests(), std::vector<Request>{});
    // Above 255 the copies of the level's byte overlap and carry across pixels.
    eink_set_screen(0xFFFF);
    eink_mask(0x1FF);
    // As one little-endian word the first two pixels are 0x6F6F6F6E, the low 32 bits of 0x77777777
    // + 0xF7F7F7F7. Each byte sums to 0x16E and carries into the next; the lowest receives no
    // carry and alone stays 0x6E.
    EXPECT_EQ(Screen(), (Image{3, 1, {0x6F6E, 0x6F6F, 0xFFFF}}));
}

}  // namespace
}  // namespace inkflash::test
