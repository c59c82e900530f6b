// The text console: glyphs in the mapped memory, the cursor, and the band
// that each screen message asks to refresh.
#include <algorithm>
#include <climits>
#include <string>

#include "tests/display/eink_fixture.h"

namespace inkflash::test {
namespace {

// The screen with `text` drawn from cell (column, row) on, on one row.
void Paste(Image& screen, int column, int row, const std::string& text) {
    // The cells' background is copied along with the ink, so a later Paste replaces an earlier one
    // in the same cells. Nothing is clipped: text reaching past the right edge would spill into
    // the next pixel line, so callers split long text at the column count first.
    const Image cells = fake_eink::render_text(Font(), text);
    for (int y = 0; y < cells.height; ++y)
        for (int x = 0; x < cells.width; ++x)
            screen.pixels[(22 * row + y) * screen.width + 12 * column + x] = cells.at(x, y);
}

std::string Bytes(int first, int count) {
    std::string bytes;
    for (int i = 0; i < count; ++i) bytes.push_back(static_cast<char>(first + i));
    return bytes;
}

// The cursors are in cells of 12 by 22 pixels, the requests in pixels: cell (10, 1) starts at
// pixel (120, 22). A refused message still moves the cursor, so x1 and y1 count there too.
struct MessageCase {
    const char* name;
    int x0, y0;
    std::string text;
    int x1, y1;
    std::vector<Request> refresh;  // empty: refused with "over flow"
};

class Message : public EinkTest, public testing::WithParamInterface<MessageCase> {};

TEST_P(Message, RefreshesTheBandItTouched) {
    const MessageCase& c = GetParam();
    Open();
    epd_set_xypoint(c.x0, c.y0);
    const std::string out = StdoutOf([&] { epd_display("%s", c.text.c_str()); });
    EXPECT_EQ(epd_get_xpoint(), c.x1);
    EXPECT_EQ(epd_get_ypoint(), c.y1);
    EXPECT_EQ(NewRequests(), c.refresh);
    EXPECT_EQ(out, c.refresh.empty() ? "over flow\n" : "");
}

// A message that ends further right on its own row refreshes just its cells: "42%" from column 0
// is 3 * 12 = 36 pixels wide. Otherwise the band is the full 600 wide and as many rows high as the
// cursor moved down, at least one: two newlines from row 2 give y = 44 and height 44. The fiftieth
// character already wraps the cursor, so a newline after it moves down a second row. Row 35 ends
// at pixel 792 and fits in 800; row 36 would end at 814 and is refused.
INSTANTIATE_TEST_SUITE_P(
    Rectangles, Message,
    testing::Values(
        MessageCase{"OnOneRow", 0, 6, "42%", 3, 6, {AreaRefresh(0, 132, 36, 22)}},
        MessageCase{"MidRow", 10, 1, "ab", 12, 1, {AreaRefresh(120, 22, 24, 22)}},
        MessageCase{"LineWithNewline", 0, 3, "line\n", 0, 4, {AreaRefresh(0, 66, 600, 22)}},
        MessageCase{"TwoNewlines", 7, 2, "\n\n", 0, 4, {AreaRefresh(0, 44, 600, 44)}},
        MessageCase{"Empty", 4, 5, "", 4, 5, {AreaRefresh(0, 110, 600, 22)}},
        MessageCase{"FillsTheRow", 0, 0, std::string(50, 'x'), 0, 1, {AreaRefresh(0, 0, 600, 22)}},
        MessageCase{"FillsTheRowThenNewline",
                    0,
                    0,
                    std::string(50, 'x') + "\n",
                    0,
                    2,
                    {AreaRefresh(0, 0, 600, 44)}},
        MessageCase{"WrapsBackLeft", 48, 1, "abc", 1, 2, {AreaRefresh(0, 22, 600, 22)}},
        MessageCase{"LastWholeRow", 0, 35, "end\n", 0, 36, {AreaRefresh(0, 770, 600, 22)}},
        MessageCase{"BelowTheLastRow", 0, 36, "x\n", 0, 37, {}},
        // Cut to 2,047 characters: 40 full rows and 47 cells.
        MessageCase{"LongerThanTheBuffer", 0, 0, std::string(3000, 'B'), 47, 40, {}}),
    [](const testing::TestParamInfo<MessageCase>& info) { return info.param.name; });

TEST_F(EinkTest, DrawsEachCellFromTheFontAndNothingElse) {
    Open();
    epd_set_xypoint(2, 1);
    epd_display("Hi, %c%d!", 'A', 7);
    Image expected = Filled(600, 800, kWhite);
    Paste(expected, 2, 1, "Hi, A7!");
    EXPECT_EQ(Screen(), expected);
    EXPECT_EQ(NewRequests(), std::vector<Request>{AreaRefresh(24, 22, 84, 22)});
}

TEST_F(EinkTest, PercentageFromTheFormat) {
    Open();
    epd_set_xypoint(0, 6);
    epd_display("%d%%", 42);
    Image expected = Filled(600, 800, kWhite);
    Paste(expected, 0, 6, "42%");
    EXPECT_EQ(Screen(), expected);
    EXPECT_EQ(epd_get_xpoint(), 3);
    EXPECT_EQ(NewRequests(), std::vector<Request>{AreaRefresh(0, 132, 36, 22)});
}

// The second number must replace the first one's pixels; were glyphs merely added, traces of the 5
// would remain under the 6.
TEST_F(EinkTest, PercentageDrawnTwiceInTheSameCells) {
    Open();
    epd_set_xypoint(5, 10);
    for (int percent : {5, 6}) {
        // Taken before drawing and put back after it, since epd_display leaves the cursor behind
        // the text.
        const int x = epd_get_xpoint(), y = epd_get_ypoint();
        epd_display("%d%%", percent);
        epd_set_xypoint(x, y);
    }
    Image expected = Filled(600, 800, kWhite);
    Paste(expected, 5, 10, "6%");
    EXPECT_EQ(Screen(), expected);
    EXPECT_EQ(NewRequests(), std::vector<Request>(2, AreaRefresh(60, 220, 24, 22)));
}

TEST_F(EinkTest, WrapsAfterTheLastColumn) {
    Open();
    // These characters include '%', so the text goes in as an argument and not as the format.
    const std::string text = Bytes('!', 55);
    epd_display("%s", text.c_str());
    Image expected = Filled(600, 800, kWhite);
    Paste(expected, 0, 0, text.substr(0, 50));
    Paste(expected, 0, 1, text.substr(50));
    EXPECT_EQ(Screen(), expected);
    EXPECT_EQ(epd_get_xpoint(), 5);
    EXPECT_EQ(epd_get_ypoint(), 1);
}

TEST_F(EinkTest, CarriageReturnAndTabDrawGlyphs) {
    Open();
    epd_display("a\r\tb");
    Image expected = Filled(600, 800, kWhite);
    Paste(expected, 0, 0, "a\r\tb");
    EXPECT_EQ(Screen(), expected);
    // If the font's glyph for the carriage return were blank, the comparison above could not tell
    // a drawn glyph from an empty cell.
    EXPECT_NE(fake_eink::render_text(Font(), "\r"), Filled(12, 22, kWhite));
    EXPECT_EQ(epd_get_xpoint(), 4);
    EXPECT_EQ(epd_get_ypoint(), 0);
}

TEST_F(EinkTest, HighBytesDrawGlyphs128To255) {
    Open();
    // Starting at 0x80 keeps out the zero byte, which would end the %s early. Where char is signed
    // these values are negative, so a glyph lookup must take them as unsigned. The 128 glyphs fill
    // 50 + 50 + 28 cells.
    const std::string text = Bytes(0x80, 128);
    epd_display("%s", text.c_str());
    Image expected = Filled(600, 800, kWhite);
    Paste(expected, 0, 0, text.substr(0, 50));
    Paste(expected, 0, 1, text.substr(50, 50));
    Paste(expected, 0, 2, text.substr(100));
    EXPECT_EQ(Screen(), expected);
    EXPECT_EQ(epd_get_xpoint(), 28);
    EXPECT_EQ(epd_get_ypoint(), 2);
}

// Row 36 starts at pixel 792 and has 8 of its 22 lines on the screen, so its ten characters are
// left out, yet the cursor still counts them.
TEST_F(EinkTest, TextBelowTheLastWholeRowIsNotDrawn) {
    Open();
    epd_set_xypoint(0, 35);
    StdoutOf([] { epd_display("%s", std::string(60, 'W').c_str()); });
    Image expected = Filled(600, 800, kWhite);
    Paste(expected, 0, 35, std::string(50, 'W'));
    EXPECT_EQ(Screen(), expected);
    EXPECT_EQ(epd_get_xpoint(), 10);
    EXPECT_EQ(epd_get_ypoint(), 36);
}

TEST_F(EinkTest, CursorOutsideTheScreenDrawsNothing) {
    Open();
    // Column 50 is the first one past the edge. INT_MAX times a cell's width or height overflows
    // an int, so the range has to be checked before a pixel offset is computed.
    const std::pair<int, int> cursors[] = {
        {-1, 0}, {0, -1}, {50, 0}, {0, 1000}, {INT_MAX, INT_MAX}};
    for (auto [x, y] : cursors) {
        epd_set_xypoint(x, y);
        StdoutOf([] { epd_display("A"); });
    }
    EXPECT_EQ(Screen(), Filled(600, 800, kWhite));
}

struct SmallScreenCase {
    const char* name;
    unsigned width, height;
    std::string text;
    int x1, y1;
    // Rows left out of the list must stay white.
    std::vector<std::pair<int, std::string>> rows;  // what each row of cells shows
};

class SmallScreen : public EinkTest, public testing::WithParamInterface<SmallScreenCase> {};

TEST_P(SmallScreen, DrawsOnlyWholeCells) {
    const SmallScreenCase& c = GetParam();
    Open(Geometry(c.width, c.height));
    StdoutOf([&] { epd_display("%s", c.text.c_str()); });
    Image expected = Filled(c.width, c.height, kWhite);
    for (const auto& [row, text] : c.rows) Paste(expected, 0, row, text);
    EXPECT_EQ(Screen(), expected);
    EXPECT_EQ(epd_get_xpoint(), c.x1);
    EXPECT_EQ(epd_get_ypoint(), c.y1);
}

// With no whole column, each character still moves the cursor down a row: "ab" ends at (0, 2). On
// 30 by 44 pixels there are two columns and two rows, so the "e" falls on row 2 and is not drawn.
// 800 pixels hold 66 columns, and the 67th character wraps.
INSTANTIATE_TEST_SUITE_P(
    Geometries, SmallScreen,
    testing::Values(SmallScreenCase{"NarrowerThanACell", 8, 40, "ab", 0, 2, {}},
                    SmallScreenCase{"OnePixel", 1, 1, "ab\nc", 0, 4, {}},
                    SmallScreenCase{"TwoByTwoCells", 30, 44, "abcde", 1, 2, {{0, "ab"}, {1, "cd"}}},
                    SmallScreenCase{"Landscape",
                                    800,
                                    600,
                                    std::string(67, 'L'),
                                    1,
                                    1,
                                    {{0, std::string(66, 'L')}, {1, "L"}}}),
    [](const testing::TestParamInfo<SmallScreenCase>& info) { return info.param.name; });

TEST(Console, StartsWhiteAtTheTopLeftOnAnyBuffer) {
    // The extra last element is a guard: it changes if clearing or drawing runs past the 24 by 44
    // pixels.
    std::vector<uint16_t> buffer(24 * 44 + 1, 0x1234);
    // The cursor outlives a screen, so it is moved away first to show that the init resets it.
    epd_set_xypoint(9, 9);
    EXPECT_EQ(epb_textfont_init(buffer.data(), 24, 44), 1);
    EXPECT_EQ(use_font, &font_sun_12x22);
    EXPECT_EQ(epd_get_xpoint(), 0);
    EXPECT_EQ(epd_get_ypoint(), 0);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), kWhite), 24 * 44);
    EXPECT_EQ(buffer.back(), 0x1234);

    char text[2048] = "x\nyz";
    // "yz" fills both columns of the last row, so the cursor wraps to row 2, just below the
    // buffer, without anything being drawn there.
    EXPECT_EQ(display_char2fonts(text), 1);
    Image expected = Filled(24, 44, kWhite);
    Paste(expected, 0, 0, "x");
    Paste(expected, 0, 1, "yz");
    EXPECT_EQ((Image{24, 44, std::vector<uint16_t>(buffer.begin(), buffer.end() - 1)}), expected);
    EXPECT_EQ(buffer.back(), 0x1234);
    EXPECT_EQ(epd_get_xpoint(), 0);
    EXPECT_EQ(epd_get_ypoint(), 2);
}

}  // namespace
}  // namespace inkflash::test
