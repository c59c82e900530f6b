// The fake e-ink driver itself: answers, records, passes through, keeps the
// panel and its frames; and the same driver preloaded into a real program.
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/display/eink_fixture.h"
#include "tests/support/ForkChild.h"

// POSIX leaves this declaration to the program. Spawn copies the variables from here into the
// child's environment.
extern char** environ;

namespace inkflash::test {
namespace {

using fake_eink::Config;
using fake_eink::Frame;

// Talks to the fake through plain open, ioctl and mmap, without the display layer. It owns one
// descriptor and at most one noted mapping. Install comes first, then Map if pixels are needed.
class FakeEink : public testing::Test {
  protected:
    void SetUp() override { Install(Geometry(600, 800)); }
    // Also called by Install, the first time with nothing open yet, so both members are tested
    // against their unset values.
    void TearDown() override {
        if (m_mapped != MAP_FAILED) munmap(m_mapped, m_length);
        if (m_fd >= 0) close(m_fd);
    }

    // Releases what the previous configuration held, then resets before opening, so the descriptor
    // belongs to the new framebuffer. A test that needs other settings calls this again after
    // SetUp. ASSERT_GE requires the void return type.
    void Install(Config config) {
        TearDown();
        fake_eink::reset(config);
        m_config = config;
        m_fd = open(fake_eink::kFramebufferPath, O_RDWR);
        ASSERT_GE(m_fd, 0);
        // TearDown doesn't clear the member. Without this line a later TearDown would unmap the
        // old address a second time.
        m_mapped = MAP_FAILED;
    }
    // Call it once per Install: m_mapped is the sole record of the mapping for TearDown. The check
    // is an EXPECT because ASSERT can't be used in a function that returns a value.
    uint16_t* Map() {
        m_length = m_config.frame_bytes();
        m_mapped = mmap(nullptr, m_length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
        EXPECT_NE(m_mapped, MAP_FAILED);
        return static_cast<uint16_t*>(m_mapped);
    }
    int Refresh(int x, int y, int w, int h) {
        int32_t record[4] = {x, y, w, h};
        return ioctl(m_fd, EINK_REQ_AREA_REFRESH, record);
    }
    // The raw text, so that the file format is checked without going through the fake's own
    // parser.
    std::string RequestsFile() {
        std::ifstream in(fake_eink::kRequestsPath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    Config m_config;
    int m_fd = -1;
    void* m_mapped = MAP_FAILED;
    size_t m_length = 0;
};

TEST_F(FakeEink, AnswersTheQueryFromTheConfiguration) {
    const Config configs[] = {Geometry(600, 800), Geometry(800, 600), Geometry(1, 1),
                              Geometry(600, 800, 32)};
    for (const Config& config : configs) {
        Install(config);
        fb_var_screeninfo info;
        // Fills the structure with a nonzero pattern, so a field the driver leaves alone can't
        // pass for zero. An untouched xoffset would read 0x5A5A5A5A.
        memset(&info, 0x5A, sizeof info);
        ASSERT_EQ(ioctl(m_fd, FBIOGET_VSCREENINFO, &info), 0);
        EXPECT_EQ(info.xres, config.width);
        EXPECT_EQ(info.yres, config.height);
        EXPECT_EQ(info.bits_per_pixel, config.bpp);
        EXPECT_EQ(info.xoffset, 0u);
        // Exactly one query in each round, because the reset in Install empties the record.
        EXPECT_EQ(fake_eink::recorded_requests(),
                  std::vector<Request>{Query(config.width, config.height, config.bpp)});
    }
}

TEST_F(FakeEink, FailsTheQueryAndTheMappingOnRequest) {
    Config config = Geometry(600, 800);
    config.fail_query = config.fail_mapping = true;
    Install(config);
    fb_var_screeninfo info;
    errno = 0;
    EXPECT_EQ(ioctl(m_fd, FBIOGET_VSCREENINFO, &info), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, m_fd, 0), MAP_FAILED);
    EXPECT_EQ(errno, ENOMEM);
    // The failed query is still recorded, with no arguments, and the refused mmap leaves no
    // request.
    EXPECT_EQ(fake_eink::read_requests(), (std::vector<Request>{{FBIOGET_VSCREENINFO, {}}}));
    EXPECT_EQ(fake_eink::read_config().fail_mapping, true);
}

// Covers both kinds of argument: plain values, and pointers to four or five 32-bit numbers. The
// area requests are recorded by content, not by address. A number the driver has no name for
// succeeds as well and is kept with its plain value.
TEST_F(FakeEink, RecordsEveryOtherRequestWithItsArgument) {
    int32_t area[4] = {1, 2, 3, 4};
    int32_t du[4] = {-5, 6, 0, 8};
    int32_t lut[5] = {0, 0, 8, 8, 3};
    EXPECT_EQ(ioctl(m_fd, EINK_REQ_INIT, 0), 0);
    EXPECT_EQ(ioctl(m_fd, EINK_REQ_FULL_REFRESH, 1), 0);
    EXPECT_EQ(ioctl(m_fd, EINK_REQ_AREA_REFRESH, area), 0);
    EXPECT_EQ(ioctl(m_fd, EINK_REQ_AREA_REFRESH_DU, du), 0);
    EXPECT_EQ(ioctl(m_fd, EINK_REQ_AREA_REFRESH_LUT, lut), 0);
    EXPECT_EQ(ioctl(m_fd, EINK_REQ_AUTO_LUT_ON, 0), 0);
    EXPECT_EQ(ioctl(m_fd, EINK_REQ_AUTO_LUT_OFF, -3), 0);
    EXPECT_EQ(ioctl(m_fd, 12345, 77), 0);
    // The request numbers are spelled out, so a changed constant in the header fails here instead
    // of changing both sides alike.
    const std::vector<Request> expected = {
        {100, {0}}, {259, {1}},  {260, {1, 2, 3, 4}}, {261, {-5, 6, 0, 8}}, {146, {0, 0, 8, 8, 3}},
        {144, {0}}, {145, {-3}}, {12345, {77}}};
    EXPECT_EQ(fake_eink::recorded_requests(), expected);
    EXPECT_EQ(RequestsFile(),
              "100 0\n259 1\n260 1 2 3 4\n261 -5 6 0 8\n146 0 0 8 8 3\n144 0\n145 -3\n12345 77\n");
    EXPECT_EQ(fake_eink::read_requests(), expected);
}

TEST_F(FakeEink, PassesOtherDescriptorsThrough) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    ASSERT_EQ(write(pipe_fds[1], "abc", 3), 3);
    int available = -1;
    // FIONREAD on a pipe reports the bytes waiting to be read, here the three just written. That
    // answer can come only from the kernel.
    EXPECT_EQ(ioctl(pipe_fds[0], FIONREAD, &available), 0);
    EXPECT_EQ(available, 3);
    close(pipe_fds[0]);
    close(pipe_fds[1]);

    // Another regular file is no framebuffer: the kernel says so.
    int other = open(fake_eink::kConfigPath, O_RDONLY);
    ASSERT_GE(other, 0);
    fb_var_screeninfo info;
    errno = 0;
    EXPECT_EQ(ioctl(other, FBIOGET_VSCREENINFO, &info), -1);
    EXPECT_EQ(errno, ENOTTY);
    void* config_map = mmap(nullptr, 16, PROT_READ, MAP_SHARED, other, 0);
    EXPECT_NE(config_map, MAP_FAILED);
    munmap(config_map, 16);
    close(other);
    // Neither the pipe, the failed query nor the mapping of the config file may leave a trace in
    // the fake.
    EXPECT_EQ(fake_eink::recorded_requests(), std::vector<Request>{});
    EXPECT_EQ(fake_eink::last_mapping().address, nullptr);
}

TEST_F(FakeEink, NotesTheMappingOfTheFramebuffer) {
    uint16_t* pixels = Map();
    EXPECT_EQ(fake_eink::last_mapping().address, pixels);
    EXPECT_EQ(fake_eink::last_mapping().length, 600u * 800u * 2u);
    // The mapping is shared, so the write is visible through the file at once, without unmapping.
    // Index 5 is column 5 of row 0.
    pixels[5] = 0x1234;
    EXPECT_EQ(fake_eink::read_framebuffer().at(5, 0), 0x1234);
}

// A framebuffer file cut to half the screen: mappings that reach past its
// last page are refused, as a driver refuses more than its memory.
TEST_F(FakeEink, RefusesAMappingPastTheFramebuffersMemory) {
    const size_t half = m_config.frame_bytes() / 2;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages. With 4096-byte pages the half screen of 480000 bytes takes 118
    // pages, or 483328 bytes.
    const size_t pages = (half + page - 1) / page * page;
    // The file shrinks under the descriptor that SetUp opened, so the limit has to come from the
    // current size and not from the configured geometry.
    ASSERT_EQ(truncate(fake_eink::kFramebufferPath, static_cast<off_t>(half)), 0);
    // The limit is the end of the last page, not the last byte. All of pages is accepted and one
    // byte more is refused. A single page is accepted as the last one and refused when it starts
    // right at the end.
    const struct {
        size_t length;
        off_t offset;
        bool mapped;
    } rows[] = {
        {half, 0, true},
        {pages, 0, true},
        {page, static_cast<off_t>(pages - page), true},
        {m_config.frame_bytes(), 0, false},
        {pages + 1, 0, false},
        {page, static_cast<off_t>(pages), false},
    };
    for (const auto& row : rows) {
        errno = 0;
        void* mapped = mmap(nullptr, row.length, PROT_READ, MAP_SHARED, m_fd, row.offset);
        EXPECT_EQ(mapped != MAP_FAILED, row.mapped) << row.length << " at " << row.offset;
        if (mapped == MAP_FAILED) {
            EXPECT_EQ(errno, EINVAL) << row.length << " at " << row.offset;
            continue;
        }
        // The check above has already failed here. Reading on would touch pages beyond the end of
        // the file, and the resulting SIGBUS would kill the whole test binary.
        if (!row.mapped) {
            munmap(mapped, row.length);
            continue;
        }
        // Every page of an accepted mapping can be read.
        const volatile char* bytes = static_cast<const char*>(mapped);
        // One byte is enough to fault in a page, and volatile keeps the compiler from dropping the
        // reads.
        for (size_t at = 0; at < row.length; at += page) (void)bytes[at];
        munmap(mapped, row.length);
    }
    // The last accepted row mapped one page. The three refused ones after it must not replace the
    // noted mapping.
    EXPECT_EQ(fake_eink::last_mapping().length, page);
}

// The request is x, y, w, h. The other four bound the pixels expected to change, and four zeros
// mean none.
struct PanelCase {
    const char* name;
    int x, y, w, h;
    int x0, y0, x1, y1;  // what changes: columns x0..x1-1, rows y0..y1-1
};

class FakePanel : public FakeEink, public testing::WithParamInterface<PanelCase> {};

// The memory is all black while the panel starts white, so each black panel pixel was copied by
// this refresh. The request returns 0 even when it lies wholly outside.
TEST_P(FakePanel, ChangesOnlyInsideTheRefreshedRectangle) {
    const PanelCase& c = GetParam();
    uint16_t* pixels = Map();
    std::fill_n(pixels, 600 * 800, kBlack);
    ASSERT_EQ(Refresh(c.x, c.y, c.w, c.h), 0);
    Image expected = Filled(600, 800, kWhite);
    for (int y = c.y0; y < c.y1; ++y)
        for (int x = c.x0; x < c.x1; ++x) expected.pixels[y * 600 + x] = kBlack;
    EXPECT_EQ(fake_eink::read_panel(), expected);
}

// Rectangles are clipped to the screen: -5 with width 10 leaves columns 0 to 4, and 595 with width
// 10 leaves 595 to 599. Zero and negative sizes change nothing.
INSTANTIATE_TEST_SUITE_P(
    Rectangles, FakePanel,
    testing::Values(PanelCase{"Inside", 10, 20, 30, 40, 10, 20, 40, 60},
                    PanelCase{"Whole", 0, 0, 600, 800, 0, 0, 600, 800},
                    PanelCase{"LeftTop", -5, -5, 10, 10, 0, 0, 5, 5},
                    PanelCase{"RightBottom", 595, 795, 10, 10, 595, 795, 600, 800},
                    PanelCase{"Empty", 10, 10, 0, 5, 0, 0, 0, 0},
                    PanelCase{"Outside", 600, 0, 5, 5, 0, 0, 0, 0},
                    PanelCase{"Negative", 10, 10, -5, 5, 0, 0, 0, 0}),
    [](const testing::TestParamInfo<PanelCase>& info) { return info.param.name; });

TEST_F(FakeEink, PanelFollowsFullRefreshAndIsKeptAcrossStarts) {
    uint16_t* pixels = Map();
    // Neighbouring pixels get different values, so a shifted or incomplete copy would not compare
    // equal.
    for (int i = 0; i < 600 * 800; ++i) pixels[i] = static_cast<uint16_t>(i * 7);
    ASSERT_EQ(ioctl(m_fd, EINK_REQ_FULL_REFRESH, 1), 0);
    const Image shown = fake_eink::read_framebuffer();
    EXPECT_EQ(fake_eink::read_panel(), shown);

    // A later program start: new memory, same panel until it is refreshed.
    std::fill_n(pixels, 600 * 800, kWhite);
    close(m_fd);
    m_fd = open(fake_eink::kFramebufferPath, O_RDWR);
    // Refreshes a single pixel of the now white memory. The rest of the panel must still show the
    // earlier pattern, which proves that it was loaded and not rebuilt from the framebuffer. The
    // old mapping outlives the closed descriptor, so TearDown can still release it.
    ASSERT_EQ(Refresh(0, 0, 1, 1), 0);
    Image expected = shown;
    expected.pixels[0] = kWhite;
    EXPECT_EQ(fake_eink::read_panel(), expected);
}

TEST_F(FakeEink, PanelOfAnotherSizeStartsWhite) {
    {
        // Three bytes can't be a 600x800 panel. The inner block closes the stream, so they are in
        // the file before the driver looks.
        std::ofstream stale(fake_eink::kPanelPath);
        stale << "old";
    }
    // An empty rectangle copies no pixels but still makes the driver set up its panel. The memory
    // is zero, that is black, after a reset, so white can't have come from there.
    ASSERT_EQ(Refresh(0, 0, 0, 0), 0);
    EXPECT_EQ(fake_eink::read_panel(), Filled(600, 800, kWhite));
}

TEST_F(FakeEink, KeepsAFrameAfterEveryRefresh) {
    Config config = Geometry(600, 800);
    // Geometry switches frames off, and the driver is set up anew so that the change takes effect.
    config.frames = true;
    Install(config);
    uint16_t* pixels = Map();
    std::fill_n(pixels, 600 * 800, kWhite);
    pixels[0] = kBlack;
    ASSERT_EQ(ioctl(m_fd, EINK_REQ_FULL_REFRESH, 1), 0);
    // Column 20, row 30, which is the top left corner of the area refreshed next.
    pixels[600 * 30 + 20] = kBlack;
    ASSERT_EQ(Refresh(20, 30, 2, 3), 0);
    int32_t lut[5] = {0, 0, 8, 8, 3};
    ASSERT_EQ(ioctl(m_fd, EINK_REQ_AREA_REFRESH_LUT, lut), 0);
    ASSERT_EQ(ioctl(m_fd, EINK_REQ_INIT, 0), 0);  // no refresh, no frame

    const auto paths = fake_eink::frame_paths();
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths[0], std::string(fake_eink::kFramesDir) + "/0000");
    const Frame full = fake_eink::read_frame(paths[0]);
    const Frame area = fake_eink::read_frame(paths[1]);
    EXPECT_EQ(full.request, EINK_REQ_FULL_REFRESH);
    // The full refresh carries no rectangle, so its frame is noted with the whole screen.
    EXPECT_EQ(std::make_tuple(full.x, full.y, full.w, full.h, full.bpp),
              std::make_tuple(0, 0, 600, 800, 16u));
    EXPECT_EQ(area.request, EINK_REQ_AREA_REFRESH);
    EXPECT_EQ(std::make_tuple(area.x, area.y, area.w, area.h), std::make_tuple(20, 30, 2, 3));
    // Each frame holds the complete panel as it was at that moment. The first lacks the pixel
    // drawn after it; the second has that pixel and also the one at 0, 0, which lies outside its
    // own rectangle.
    Image first = Filled(600, 800, kWhite);
    first.pixels[0] = kBlack;
    EXPECT_EQ(full.panel, first);
    first.pixels[600 * 30 + 20] = kBlack;
    EXPECT_EQ(area.panel, first);
    EXPECT_EQ(fake_eink::read_frame(paths[2]).request, EINK_REQ_AREA_REFRESH_LUT);
}

TEST_F(FakeEink, KeepsNoFramesWhenToldSo) {
    ASSERT_EQ(ioctl(m_fd, EINK_REQ_FULL_REFRESH, 1), 0);
    EXPECT_EQ(fake_eink::frame_paths(), std::vector<std::string>{});
}

// The failures may be listed in either order and are written back with vscreeninfo first. An
// unknown key is skipped and doesn't return in the output. Empty text yields the defaults, where
// frames are on, unlike in Geometry.
TEST(FakeEinkConfig, ParsesAndFormatsItsLines) {
    const Config parsed = fake_eink::parse_config(
        "width=13\nheight=7\nbpp=32\nfail=mmap,vscreeninfo\n"
        "frames=0\nunknown=1\n");
    EXPECT_EQ(std::make_tuple(parsed.width, parsed.height, parsed.bpp),
              std::make_tuple(13u, 7u, 32u));
    EXPECT_TRUE(parsed.fail_query);
    EXPECT_TRUE(parsed.fail_mapping);
    EXPECT_FALSE(parsed.frames);
    EXPECT_EQ(fake_eink::format_config(parsed),
              "width=13\nheight=7\nbpp=32\nfail=vscreeninfo,mmap\nframes=0\n");
    const Config defaults = fake_eink::parse_config("");
    EXPECT_EQ(std::make_tuple(defaults.width, defaults.height, defaults.bpp, defaults.frames),
              std::make_tuple(600u, 800u, 16u, true));
}

// The driver's refusal in a child of the test, with what it printed.
// (EXPECT_DEATH's child comes from glibc's fork(), which dies of its own
// under qemu-arm; see ForkChild.h.)
struct Refusal {
    // The raw waitpid status, to be read with WIFSIGNALED and its relatives.
    int status = 0;
    std::string err;
};

// Takes a plain function pointer, so body can't capture anything and gets the descriptor as its
// argument. If the pipe fails, the returned status 0 doesn't count as killed by a signal, and the
// caller's check fails.
Refusal RunChild(void (*body)(int), int fd) {
    int out[2];
    if (pipe(out) != 0) return {};
    const pid_t child = inkflash::test::ForkChild();
    if (child == 0) {
        dup2(out[1], STDERR_FILENO);
        body(fd);
        // _exit skips the exit handlers and buffered output that the child inherited from the test
        // binary.
        _exit(0);
    }
    // While the parent holds a write end, read would never report the end of the output. Reading
    // to that end before waitpid also keeps a child with much to say from blocking on a full pipe.
    close(out[1]);
    Refusal refusal;
    char chunk[256];
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) refusal.err.append(chunk, n);
    close(out[0]);
    waitpid(child, &refusal.status, 0);
    return refusal;
}

// At namespace scope because the lambda below can't capture, and built before the fork.
const std::string kAwayMarker = std::string(fake_eink::kSandboxMarker) + ".away";

TEST_F(FakeEink, RefusesToWorkOutsideTheSandbox) {
    // The child takes the marker away and then makes one request, which must end in SIGABRT with
    // the message on standard error.
    const Refusal refusal = RunChild(
        [](int fd) {
            rename(fake_eink::kSandboxMarker, kAwayMarker.c_str());
            ioctl(fd, EINK_REQ_INIT, 0);
        },
        m_fd);
    EXPECT_TRUE(WIFSIGNALED(refusal.status) && WTERMSIG(refusal.status) == SIGABRT)
        << refusal.status;
    EXPECT_NE(refusal.err.find("outside the device sandbox"), std::string::npos) << refusal.err;
    // The rename in the child changed the file system for everyone, so the marker is put back for
    // the tests that follow. The checks above are EXPECTs, which let a failing run get this far.
    rename(kAwayMarker.c_str(), fake_eink::kSandboxMarker);
    EXPECT_EQ(access(fake_eink::kSandboxMarker, F_OK), 0);
}

// A real program with the driver preloaded.
struct ProgramRun {
    // Stays -1 if the program couldn't be started. Otherwise it is the exit code, or 128 plus the
    // signal number as shells report it: 134 for SIGABRT.
    int status = -1;
    std::string out;
};

ProgramRun Spawn(std::vector<std::string> argv, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env_strings(extra_env);
    for (char** e = environ; *e != nullptr; ++e) {
        // Drops the inherited sanitizer options, so a value in extra_env is the sole one. 13 is
        // the length of the compared prefix.
        if (strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env_strings.push_back(*e);
    }
    std::vector<char*> args, env;
    // The pointers lead into the strings of argv and env_strings, so neither vector may change
    // until the program has been started.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid;
    ProgramRun run;
    // Searches PATH, so args[0] may be a bare name. Errors come back as the result, and 0 means
    // started.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) == 0) {
        close(out[1]);
        char buffer[4096];
        ssize_t n;
        while ((n = read(out[0], buffer, sizeof buffer)) > 0) run.out.append(buffer, n);
        int status;
        waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
        close(out[1]);
    }
    close(out[0]);
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

// The probe runs as a host program, or under the emulator for the target.
ProgramRun RunPreloaded(const std::string& program, const std::string& message) {
    const std::string preload = std::string("LD_PRELOAD=") + INKFLASH_FAKE_EINK_PRELOAD;
    std::vector<std::string> argv;
    // Words are separated by bars, so one word may contain spaces; empty words are skipped.
    std::istringstream emulator(INKFLASH_EMULATOR_ARGS);
    for (std::string word; std::getline(emulator, word, '|');)
        if (!word.empty()) argv.push_back(word);
    // The sanitizer runtime objects when another library is loaded ahead of it, as a preloaded one
    // is. The option turns that check off.
    if (argv.empty())
        return Spawn({program, message}, {preload, "ASAN_OPTIONS=verify_asan_link_order=0"});
    // With -E the emulator sets the variable for the emulated program alone, so it doesn't try to
    // load the target's library into itself.
    argv.insert(argv.end(), {"-E", preload, program, message});
    return Spawn(argv, {});
}

// The driver works in another process here, so the results are read from its files, not from this
// process's record. The bracketed line shows that a child of the probe inherits no LD_PRELOAD.
TEST(FakeEinkPreloaded, DrivesTheDisplayOfARealProgram) {
    fake_eink::Config config = Geometry(600, 800);
    config.frames = true;
    fake_eink::reset(config);
    const ProgramRun run = RunPreloaded(INKFLASH_EINK_PROBE, "Hello");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "eink_init = 0\nchild LD_PRELOAD=[]\neink_deinit = 1\n");
    std::vector<Request> expected = InitRequests();
    // Five characters of the 12x22 font: 5 * 12 = 60 columns and 22 rows.
    expected.push_back(AreaRefresh(0, 0, 60, 22));
    EXPECT_EQ(fake_eink::read_requests(), expected);

    Image panel = fake_eink::read_panel();
    // The three crops cover the panel without gaps: the text, the 540 columns to its right, and
    // the 778 rows below it.
    EXPECT_EQ(crop(panel, 0, 0, 60, 22), render_text(Font(), "Hello"));
    EXPECT_EQ(crop(panel, 60, 0, 540, 800), Filled(540, 800, kWhite));
    EXPECT_EQ(crop(panel, 0, 22, 60, 778), Filled(60, 778, kWhite));
    EXPECT_EQ(fake_eink::read_framebuffer(), panel);
    // One frame from the full refresh of the start and one from the text. Closing adds none.
    ASSERT_EQ(fake_eink::frame_paths().size(), 2u);
    EXPECT_EQ(fake_eink::read_frame(fake_eink::frame_paths()[1]).panel, panel);
}

TEST(FakeEinkPreloaded, LoadsIntoAPlainProgramAndLeavesItsChildrenAlone) {
    if (std::string(INKFLASH_EMULATOR_ARGS).size() > 0) GTEST_SKIP() << "host programs only";
    const std::string preload = std::string("LD_PRELOAD=") + INKFLASH_FAKE_EINK_PRELOAD;
    // The single quotes leave the second expansion to the inner shell. Both print empty brackets:
    // the driver was loaded into the outer shell, yet the variable is gone before that shell reads
    // it or passes it on.
    const ProgramRun run = Spawn(
        {"/bin/sh", "-c", "echo \"[$LD_PRELOAD]\"; sh -c 'echo \"[$LD_PRELOAD]\"'"}, {preload});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "[]\n[]\n");
}

}  // namespace
}  // namespace inkflash::test
