// Framebuffer start, refresh requests and the dirty rectangle.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "tests/display/eink_fixture.h"

namespace inkflash::test {
namespace {

using fake_eink::Config;

// SetUp has already installed the 600x800 fake, so eink_init runs directly instead of through
// Open, which would hide its return value and requests. The mapping is 600 * 800 * 2 = 960000
// bytes, two per 16-bit pixel. The final size of 3 is the start's own query, init and full
// refresh, so whitening the memory must leave no mark behind.
TEST_F(EinkTest, InitQueriesMapsAndRefreshesAWhiteScreen) {
    ASSERT_EQ(eink_init(), 0);
    EXPECT_EQ(fake_eink::recorded_requests(), InitRequests());
    EXPECT_EQ(get_screen_width(), 600);
    EXPECT_EQ(get_screen_height(), 800);
    EXPECT_EQ(fake_eink::last_mapping().length, 600u * 800u * 2u);
    EXPECT_EQ(Screen(), Filled(600, 800, kWhite));
    EXPECT_EQ(epd_get_xpoint(), 0);
    EXPECT_EQ(epd_get_ypoint(), 0);
    eink_update(0);  // nothing marked
    EXPECT_EQ(fake_eink::recorded_requests().size(), 3u);
}

struct GeometryCase {
    unsigned width, height;
};

class InitGeometry : public EinkTest, public testing::WithParamInterface<GeometryCase> {};

// Open already checks the start requests against the same geometry. The mapped length is the exact
// byte count, not rounded up to a page: 13x23 gives 598 and 1x1 gives 2.
TEST_P(InitGeometry, TakesTheDriversNumbers) {
    const auto [width, height] = GetParam();
    Open(Geometry(width, height));
    EXPECT_EQ(get_screen_width(), static_cast<int>(width));
    EXPECT_EQ(get_screen_height(), static_cast<int>(height));
    EXPECT_EQ(fake_eink::last_mapping().length, width * height * 2);
    EXPECT_EQ(Screen(), Filled(width, height, kWhite));
}

INSTANTIATE_TEST_SUITE_P(Screens, InitGeometry,
                         testing::Values(GeometryCase{600, 800}, GeometryCase{800, 600},
                                         GeometryCase{1, 1}, GeometryCase{8, 40},
                                         GeometryCase{13, 23}));

// Every call of the display layer, as used while the framebuffer is closed.
void CallEverything() {
    // Four values cover the 2x2 areas drawn below.
    static const uint16_t image[4] = {1, 2, 3, 4};
    eink_update(0);
    eink_update(1);
    eink_update_area(0, 0, 10, 10);
    // On an open 600x800 screen this is one column too wide and prints "over flow". Closed, it
    // must stay silent, because the callers compare the captured output with an empty string.
    eink_update_area(1, 0, 600, 800);
    eink_update_area_DU_mode(0, 0, 10, 10);
    eink_update_area_lut(0, 0, 10, 10, 3);
    auto_lut_enable(1);
    auto_lut_enable(0);
    epd_display("closed %d\n", 1);
    eink_drawpixel(1, 1, 0);
    EXPECT_EQ(eink_set_rect(0, 0, 5, 5, 0), 0);
    draw_rect(0, 0, 5, 5, 0);
    draw_rect(591, 0, 10, 10, 0);
    eink_drawarea(0, 0, 2, 2, image);
    eink_drawarea_ex(0, 0, 2, 2, image);
    eink_con_area(0, 0, 5, 5);
    eink_set_screen(0);
    EXPECT_EQ(eink_mask(0xFF), 0);
    EXPECT_EQ(get_screen_width(), 0);
    EXPECT_EQ(get_screen_height(), 0);
}

// One way for the start to fail: result is what eink_init returns, and requests is the trace up to
// the step that failed. With framebuffer_present false the device file is removed after the reset.
struct ClosedCase {
    const char* name;
    Config config;
    bool framebuffer_present;
    int result;
    std::vector<Request> requests;
};

Config Failing(bool query, bool mapping, unsigned bpp = 16, unsigned width = 600) {
    Config config = Geometry(width, 800, bpp);
    config.fail_query = query;
    config.fail_mapping = mapping;
    return config;
}

class ClosedFramebuffer : public EinkTest, public testing::WithParamInterface<ClosedCase> {};

// Runs a failing start, then the whole API, and compares the request trace before and after. The
// same trace twice shows that no closed call reached the driver.
TEST_P(ClosedFramebuffer, InitFailsAndEveryCallDoesNothing) {
    const ClosedCase& c = GetParam();
    fake_eink::reset(c.config);
    // Has to follow reset, which puts the framebuffer file in place.
    if (!c.framebuffer_present) fake_eink::remove_framebuffer();
    // A successful start sets the text position to 0, 0. A value other than that shows below that
    // neither the failed start nor epd_display on a closed screen moved it.
    epd_set_xypoint(3, 4);
    EXPECT_EQ(eink_init(), c.result);
    EXPECT_EQ(fake_eink::recorded_requests(), c.requests);
    EXPECT_EQ(fake_eink::last_mapping().address, nullptr);

    EXPECT_EQ(StdoutOf(CallEverything), "");
    EXPECT_EQ(fake_eink::recorded_requests(), c.requests);
    EXPECT_EQ(eink_deinit(), -1);
    EXPECT_EQ(epd_get_xpoint(), 3);
    EXPECT_EQ(epd_get_ypoint(), 4);
    // Without the device file there is nothing to read back. After a reset the memory is all zero,
    // so a start that had whitened it before failing would show up as 0xFFFF.
    if (c.framebuffer_present) {  // nothing drew into the device's memory
        Image untouched = Filled(c.config.width, c.config.height, 0);
        EXPECT_EQ(fake_eink::read_framebuffer(), untouched);
    }
}

// A failed query is recorded without arguments, as there was no answer to note. Depths 32 and 8
// are answered normally and then rejected with the same -2. Width 0 asks for 0 * 800 * 2 = 0
// bytes, a length mmap refuses, so it ends with -3 like the refused mapping.
INSTANTIATE_TEST_SUITE_P(
    Failures, ClosedFramebuffer,
    testing::Values(ClosedCase{"NoDevice", Geometry(600, 800), false, -1, {}},
                    ClosedCase{"QueryFails", Failing(true, false), true, -2, {{0x4600, {}}}},
                    ClosedCase{"MapFails", Failing(false, true), true, -3, {Query(600, 800, 16)}},
                    ClosedCase{"Depth32", Geometry(600, 800, 32), true, -2, {Query(600, 800, 32)}},
                    ClosedCase{"Depth8", Geometry(600, 800, 8), true, -2, {Query(600, 800, 8)}},
                    ClosedCase{"ZeroWidth", Geometry(0, 800), true, -3, {Query(0, 800, 16)}}),
    [](const testing::TestParamInfo<ClosedCase>& info) { return info.param.name; });

TEST_F(EinkTest, EveryCallDoesNothingAfterDeinit) {
    Open();
    epd_display("x");
    NewRequests();
    // The copy must be made while the screen is open: Screen reads through the mapping and takes
    // its size from the getters, which return 0 after eink_deinit. The later comparison reads the
    // framebuffer by way of the fake instead.
    const Image before = Screen();
    std::vector<uint16_t> kept(before.pixels);
    EXPECT_EQ(eink_deinit(), 1);
    EXPECT_EQ(eink_deinit(), -1);
    EXPECT_EQ(StdoutOf(CallEverything), "");
    EXPECT_EQ(NewRequests(), std::vector<Request>{});
    EXPECT_EQ(fake_eink::read_framebuffer().pixels, kept);
}

// Counts this process's descriptors on the framebuffer by file identity, not by path. A missing
// file gives -1, so it can't pass for a count of 0.
int OpenFramebufferDescriptors() {
    struct stat fb;
    if (stat(fake_eink::kFramebufferPath, &fb) != 0) return -1;
    int count = 0;
    DIR* fds = opendir("/proc/self/fd");
    while (dirent* entry = readdir(fds)) {
        struct stat st;
        std::string path = std::string("/proc/self/fd/") + entry->d_name;
        // stat follows the /proc link to the open file itself. Inode numbers are unique only
        // within one file system, hence the device test. The descriptor that opendir uses is
        // listed too, but it refers to the directory and doesn't match.
        if (entry->d_name[0] != '.' && stat(path.c_str(), &st) == 0 && st.st_ino == fb.st_ino &&
            st.st_dev == fb.st_dev)
            ++count;
    }
    closedir(fds);
    return count;
}

// Takes an inode instead of a path so that mappings can still be counted after the file has been
// removed.
int MappingsOf(ino_t inode) {
    FILE* maps = fopen("/proc/self/maps", "r");
    int count = 0;
    char line[512];
    while (fgets(line, sizeof line, maps)) {
        unsigned long mapped = 0;
        // The first four fields (address range, permissions, offset, device) are skipped and the
        // fifth is the inode. Skipped fields don't count in sscanf's result, so a parsed line
        // returns 1.
        if (sscanf(line, "%*s %*s %*s %*s %lu", &mapped) == 1 && mapped == inode) ++count;
    }
    fclose(maps);
    return count;
}

int FramebufferMappings() {
    struct stat fb;
    if (stat(fake_eink::kFramebufferPath, &fb) != 0) return -1;
    return MappingsOf(fb.st_ino);
}

// Starts twice with no eink_deinit in between. The line break moves the text position and the
// pixel leaves a mark, so the checks for 0, 0 and for an empty update have something to disprove.
// A first start that was not released would make either count 2.
TEST_F(EinkTest, SecondInitReleasesTheEarlierMappingAndStartsAfresh) {
    Open();
    epd_display("text\nmore");
    eink_drawpixel(5, 5, kBlack);
    NewRequests();
    ASSERT_EQ(eink_init(), 0);
    EXPECT_EQ(NewRequests(), InitRequests());
    EXPECT_EQ(OpenFramebufferDescriptors(), 1);
    EXPECT_EQ(FramebufferMappings(), 1);
    EXPECT_EQ(Screen(), Filled(600, 800, kWhite));
    EXPECT_EQ(epd_get_xpoint(), 0);
    EXPECT_EQ(epd_get_ypoint(), 0);
    eink_update(0);  // the mark of before is gone
    EXPECT_EQ(NewRequests(), std::vector<Request>{});
}

TEST_F(EinkTest, FailedSecondInitLeavesTheFramebufferClosed) {
    Open();
    struct stat fb;
    // The inode has to be noted before the file goes, since stat by path fails afterwards. A count
    // of 0 then shows that the old mapping is released even though the new start fails.
    ASSERT_EQ(stat(fake_eink::kFramebufferPath, &fb), 0);
    fake_eink::remove_framebuffer();
    EXPECT_EQ(eink_init(), -1);
    EXPECT_EQ(get_screen_width(), 0);
    EXPECT_EQ(MappingsOf(fb.st_ino), 0);
    EXPECT_EQ(eink_deinit(), -1);
}

TEST_F(EinkTest, DeinitReleasesDescriptorAndMapping) {
    Open();
    EXPECT_EQ(eink_deinit(), 1);
    EXPECT_EQ(OpenFramebufferDescriptors(), 0);
    EXPECT_EQ(FramebufferMappings(), 0);
}

struct MarkCase {
    const char* name;
    std::vector<std::pair<int, int>> pixels;  // (column, row)
    std::vector<Request> refresh;
};

class PartialUpdate : public EinkTest, public testing::WithParamInterface<MarkCase> {};

// The marks become one bounding box whose top row is lowered to a multiple of 4. For (10, 5) and
// (3, 17) the columns 3 to 10 give x 3 and width 8; top row 5 becomes 4, and rows 4 to 17 give
// height 14.
TEST_P(PartialUpdate, RefreshesTheMarksWithTheTopEdgeAligned) {
    Open();
    for (auto [x, y] : GetParam().pixels) eink_drawpixel(x, y, kBlack);
    EXPECT_EQ(StdoutOf([] { eink_update(0); }), "");
    EXPECT_EQ(NewRequests(), GetParam().refresh);
    eink_update(0);  // emptied
    EXPECT_EQ(NewRequests(), std::vector<Request>{});
}

// Row 7 starts at 4 and grows to height 4, while row 8 is aligned already and stays 1 high, so the
// bottom edge isn't rounded. Row 799 starts at 796 and ends exactly at the screen's edge.
INSTANTIATE_TEST_SUITE_P(
    Marks, PartialUpdate,
    testing::Values(MarkCase{"Nothing", {}, {}},
                    MarkCase{"TwoPixels", {{10, 5}, {3, 17}}, {AreaRefresh(3, 4, 8, 14)}},
                    MarkCase{"Origin", {{0, 0}}, {AreaRefresh(0, 0, 1, 1)}},
                    MarkCase{"Row7", {{0, 7}}, {AreaRefresh(0, 4, 1, 4)}},
                    MarkCase{"Row8", {{0, 8}}, {AreaRefresh(0, 8, 1, 1)}},
                    MarkCase{"LastPixel", {{599, 799}}, {AreaRefresh(599, 796, 1, 4)}},
                    MarkCase{"Corners", {{0, 0}, {599, 799}}, {AreaRefresh(0, 0, 600, 800)}}),
    [](const testing::TestParamInfo<MarkCase>& info) { return info.param.name; });

// The update with 0 after the full one adds no request, so the full refresh also cleared the mark.
// Any nonzero argument asks for a full refresh, and the driver still receives 1, not -7.
TEST_F(EinkTest, FullUpdateSendsOneAndEmptiesTheMarks) {
    Open();
    eink_drawpixel(10, 10, kBlack);
    eink_update(1);
    eink_update(0);
    EXPECT_EQ(NewRequests(), std::vector<Request>{FullRefresh()});
    eink_update(-7);
    EXPECT_EQ(NewRequests(), std::vector<Request>{FullRefresh()});
}

TEST_F(EinkTest, RefusedUpdateDropsTheMarksAndKeepsThePixels) {
    Open();
    const uint16_t image[10] = {};
    // Ten columns from 591 end at column 600, one past the last. The message lists x, y, last
    // column and last row. The mark now reaches off the screen, which makes the next update refuse
    // it.
    EXPECT_EQ(StdoutOf([&] { eink_drawarea_ex(591, 0, 10, 1, image); }),
              "eink_drawarea: 591, 0, 600, 0\n");
    EXPECT_EQ(StdoutOf([] { eink_update(0); }), "over flow\n");
    EXPECT_EQ(NewRequests(), std::vector<Request>{});
    // The refusal concerns the refresh alone: the last visible column of row 0 is already black in
    // memory.
    EXPECT_EQ(Pixels()[599], kBlack);
    EXPECT_EQ(StdoutOf([] { eink_update(0); }), "");
    EXPECT_EQ(NewRequests(), std::vector<Request>{});
}

// The order matters: the values index the request numbers in the test and the words in
// AreaCaseName.
enum class Variant { Area, Du, Lut };

struct AreaCase {
    int x, y, w, h;
    bool sent;
};

class AreaRequest : public EinkTest,
                    public testing::WithParamInterface<std::tuple<Variant, AreaCase>> {};

// A rectangle is sent unchanged if x + w and y + h stay within the screen: 796 + 4 = 800 passes,
// 797 + 4 = 801 doesn't. Negative origins and empty sizes are passed on as given.
TEST_P(AreaRequest, TestsOnlyTheRightAndBottomEdges) {
    const auto [variant, c] = GetParam();
    Open();
    // The names are captured as fresh copies because C++17 doesn't let a lambda capture structured
    // bindings directly.
    std::string out = StdoutOf([&, variant = variant, c = c] {
        switch (variant) {
            case Variant::Area:
                eink_update_area(c.x, c.y, c.w, c.h);
                break;
            case Variant::Du:
                eink_update_area_DU_mode(c.x, c.y, c.w, c.h);
                break;
            case Variant::Lut:
                eink_update_area_lut(c.x, c.y, c.w, c.h, 3);
                break;
        }
    });
    std::vector<Request> expected;
    if (c.sent) {
        const unsigned long number[] = {EINK_REQ_AREA_REFRESH, EINK_REQ_AREA_REFRESH_DU,
                                        EINK_REQ_AREA_REFRESH_LUT};
        Request r{number[static_cast<int>(variant)], {c.x, c.y, c.w, c.h}};
        if (variant == Variant::Lut) r.args.push_back(3);
        expected.push_back(r);
    }
    EXPECT_EQ(out, c.sent ? "" : "over flow\n");
    EXPECT_EQ(NewRequests(), expected);
}

std::string AreaCaseName(const testing::TestParamInfo<std::tuple<Variant, AreaCase>>& info) {
    const char* variant[] = {"Area", "Du", "Lut"};
    const AreaCase& c = std::get<1>(info.param);
    // Test names allow no minus sign, so -5 becomes m5. llabs works in long long, where the
    // magnitude of INT_MIN, 2147483648, fits.
    auto number = [](int n) { return (n < 0 ? "m" : "") + std::to_string(std::llabs(n)); };
    return std::string(variant[static_cast<int>(std::get<0>(info.param))]) + "_" + number(c.x) +
           "_" + number(c.y) + "_" + number(c.w) + "_" + number(c.h);
}

// Three variants by twelve rectangles give 36 tests. INT_MAX + 1 doesn't fit an int; a sum that
// wrapped to a negative value would look as if it were on the screen, yet these rows must be
// refused.
INSTANTIATE_TEST_SUITE_P(
    Rectangles, AreaRequest,
    testing::Combine(
        testing::Values(Variant::Area, Variant::Du, Variant::Lut),
        testing::Values(AreaCase{0, 0, 600, 800, true}, AreaCase{1, 0, 600, 800, false},
                        AreaCase{0, 796, 600, 4, true}, AreaCase{0, 797, 600, 4, false},
                        AreaCase{0, 0, 8, 8, true}, AreaCase{599, 0, 1, 800, true},
                        AreaCase{-5, -5, 10, 10, true}, AreaCase{10, 10, 0, 0, true},
                        AreaCase{INT_MAX, 0, 1, 1, false}, AreaCase{0, INT_MAX, 1, 1, false},
                        AreaCase{1, 0, INT_MAX, 1, false}, AreaCase{INT_MIN, 0, -1, 1, true})),
    AreaCaseName);

// Positive and negative values both switch it on, and the request carries 0, not the caller's
// value.
TEST_F(EinkTest, AutoLutOnForAnyNonZero) {
    Open();
    auto_lut_enable(5);
    auto_lut_enable(0);
    auto_lut_enable(-1);
    EXPECT_EQ(NewRequests(), (std::vector<Request>{{EINK_REQ_AUTO_LUT_ON, {0}},
                                                   {EINK_REQ_AUTO_LUT_OFF, {0}},
                                                   {EINK_REQ_AUTO_LUT_ON, {0}}}));
}

}  // namespace
}  // namespace inkflash::test
