// inksim end to end: the demo, a factory install and a field update with
// `inksim run` on one eMMC image, and a panel that shows only what was
// refreshed. As root the eMMC is a loop device, as in CI.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "tests/support/JsonSchema.h"
#include "tests/support/ToolOutput.h"
#include "tests/tools/HeadlessBrowser.h"
#include "tests/tools/PageDom.h"
#include "tests/tools/ToolTestSupport.h"
#include "tests/tools/inksim_demo_checks.h"
#include "tools/inksim/Demo.h"
#include "tools/inksim/EmmcPlaces.h"
#include "tools/inksim/Files.h"
#include "tools/inksim/Png.h"
#include "tools/inksim/Subprocess.h"
#include "tools/inksim/Toolchain.h"

namespace inksim {
namespace {

using inksim_test::AllWhite;
using inksim_test::Crop;
using inksim_test::kCellHeight;
using inksim_test::RowsShowing;

// Runs the built inksim with these arguments, with a limit of 600 seconds. The exit status is
// handed back unjudged, since several tests here expect 1 or 2; a test that goes on to read what
// the run left asserts on the status first.
SubprocessResult Inksim(std::vector<std::string> args) {
    args.insert(args.begin(), INKSIM_BINARY);
    SubprocessOptions options;
    options.timeoutSeconds = 600;
    return RunSubprocess(args, options);
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A demo folder and what `inksim demo` printed, one per architecture for
// every test here: the demo is the slow part.
struct DemoRun {
    // The folder lives as long as the DemoRun, which SharedDemo keeps in a static map, so paths
    // from File() can be used by tests that run much later than the demo did.
    inkflash::test::TempDir dir;
    SubprocessResult result;
    // The demo writes to the subfolder "demo" of the temporary folder. An empty name gives that
    // subfolder itself, with a slash at the end, which the test of foreign entries uses.
    std::string File(const std::string& name) const { return dir / ("demo/" + name); }
};

// The first call for an architecture runs the demo, and later calls in the same process return the
// stored run. A demo that failed is stored like any other and not tried again, so the tests assert
// on its exit status before they read its files. What it left is shared: a test that needs to
// change one of these files works on a copy.
const DemoRun& SharedDemo(const std::string& arch) {
    static std::map<std::string, std::unique_ptr<DemoRun>> runs;
    // The lookup adds a null entry for an architecture not asked for yet. `run` is a reference to
    // the entry in the map, so filling it below is what later calls find.
    auto& run = runs[arch];
    if (!run) {
        run = std::make_unique<DemoRun>();
        run->result = Inksim({"demo", "--arch", arch, "--dir", run->dir / "demo"});
    }
    return *run;
}

// The parameter is the architecture, "host" or "armhf", as the demo's --arch takes it. Result()
// and DemoFile() both go through SharedDemo, so the whole suite costs one demo for each
// architecture.
class Demo : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        const Toolchain armhf = Toolchain::Defaults(Arch::Armhf);
        // This comes before the first use of Result(), which would start the demo: without an
        // armhf updater that can be executed, the tests are skipped and no demo is run for them.
        if (GetParam() == "armhf" && access(armhf.updater.c_str(), X_OK) != 0) {
            GTEST_SKIP() << "no armhf build at " << armhf.updater;
        }
        // A fatal failure in SetUp keeps the test's body from running, so the tests of this suite
        // can open the demo's files without checking the status themselves.
        ASSERT_EQ(Result().exitStatus, 0) << Result().Describe() << "\n" << Result().output;
    }
    const SubprocessResult& Result() const { return SharedDemo(GetParam()).result; }
    std::string DemoFile(const std::string& name) const {
        return SharedDemo(GetParam()).File(name);
    }
};

TEST_P(Demo, ReportsAFactoryInstallAndATwoStartFieldUpdate) {
    const std::string& out = Result().output;
    EXPECT_TRUE(Contains(out, "\nUpdating Version...\n")) << "the mid-update version save";
    // The golden file is chosen by the kind of board and not by the architecture, so the host and
    // armhf demos must print the same reports. The temporary folder's path differs from run to run
    // and is replaced by <DIR> before the comparison.
    EXPECT_TRUE(inkflash::test::MatchesToolGolden(
        "tools", "inksim-demo-reports-" + inksim_test::BoardKind() + ".txt",
        inksim_test::Reports(out), {{SharedDemo(GetParam()).dir.Path(), "<DIR>"}}));
    // The same question BoardKind() asks: as root the board has a loop device, otherwise plain
    // files. The wording of the board's line is checked here because Reports() drops what is
    // printed before the first report.
    if (geteuid() == 0) {
        EXPECT_TRUE(Contains(out, "reader:  device sandbox, loop device /dev/loop"));
    } else {
        EXPECT_TRUE(Contains(out, "file-backed (not root: no loop devices)"));
    }
}

// The demo runs again in its own folder: every file it left there is its own.
TEST_P(Demo, ItsFolderHoldsOnlyFilesItOwns) {
    // An empty answer means that no foreign entry was found; otherwise the failure message shows
    // the entry's name.
    EXPECT_EQ(ForeignDemoEntry(DemoFile("")), "");
}

TEST_P(Demo, TheFinalFramesShowTheEndBanner) {
    // Both runs must end with the banner on the last picture: the factory install after its single
    // start, the field update after its second. The folder's name is passed on so that a failure
    // tells which of them lacks it.
    for (const char* run : {"1-factory", "2-field"}) {
        inksim_test::ExpectEndBanner(ReadPng(DemoFile(std::string("frames/") + run + "/final.png")),
                                     run);
    }
}

TEST_P(Demo, TheLastFrameBeforeTheMidUpdateRebootShowsItsNotice) {
    // The frames of the field update's first start are what counts here. The final picture in the
    // same folder belongs to the second start and shows the end banner, which the check would
    // reject.
    inksim_test::ExpectMidUpdateNotice(DemoFile("frames/2-field"));
}

// The keyed updater accepts the signed field package (its signed block list)
// as the unkeyed one took it, and refuses the copy with one byte changed in
// its first block: nothing written, the reason on the last frame.
TEST_P(Demo, TheKeyedUpdaterAcceptsTheSignedPackageAndRefusesTheChangedCopy) {
    const std::string& out = Result().output;
    // The two runs' reports (the record after the signed one, nothing changed
    // and no tool run by the changed one: the downgrade check reads the index
    // through the list before any tool runs) are in the demo's golden reports.
    EXPECT_TRUE(Contains(out, "package signed by key "));
    EXPECT_TRUE(Contains(out, "package refused: block 0 is not the signed one\n"));
    // The refused run is the demo's fourth, hence the folder's name. Each of the two lines must
    // stand on exactly one row of cells: a size of 0 means it was not drawn at the left edge, 2
    // that it was drawn twice.
    const RgbImage panel = ReadPng(DemoFile("frames/4-changed/final.png"));
    EXPECT_EQ(RowsShowing(panel, "Update refused: the package is not as signed.").size(), 1u);
    EXPECT_EQ(RowsShowing(panel, "Remove the card and restart.").size(), 1u);
}

// The voltage-adjust marker on a card of the user's stops both runs at once:
// the demo put that card in place of its sample one.
TEST(DemoCard, AGivenCardTakesThePlaceOfTheSampleCard) {
    inkflash::test::TempDir dir;
    MakeFolders(dir / "card");
    // The marker is an empty file: its presence on the card is enough to bring about the voltage
    // adjustment, whatever it holds.
    WriteFile(dir / "card/chvolt.txt", "");
    const SubprocessResult run = Inksim({"demo", "--card", dir / "card", "--dir", dir / "demo"});
    // Neither run finished as an update finishes.
    ASSERT_EQ(run.exitStatus, 1) << run.output;
    EXPECT_TRUE(Contains(run.output, "inksim: field update: did not finish: the last start (1, "))
        << run.output;
    for (const char* title : {"factory install", "field update"}) {
        EXPECT_TRUE(Contains(run.output, std::string("=== inksim report: ") + title + " ===\n"))
            << title;
    }
    // The expected text runs over two lines of the report on purpose: it ties "nothing changed" to
    // start 1, where a search for the phrase alone could also match another part of the output.
    EXPECT_TRUE(Contains(run.output,
                         "start 1: exit 0, no reboot, LED 0, reboot flag 0, 4 "
                         "refreshes\n  eMMC:    nothing changed\n"));
    EXPECT_FALSE(Contains(run.output, "update-wf")) << "the sample card's wfconf.ini was used";
    // With a card given, the demo must not lay out its sample card at all, so the folder for it is
    // absent and not merely unused.
    EXPECT_FALSE(Resolves(dir / "demo/card"));
    const RgbImage panel = ReadPng(dir / "demo/frames/2-field/final.png");
    EXPECT_EQ(RowsShowing(panel, "Adjusting the voltage !").size(), 1u);
}

// What `inksim run` leaves in the eMMC image, read through the image file;
// the packages are the host demo's.
class RunOnImage : public ::testing::Test {
  protected:
    // Skipped unless run as root: the helpers below read partitions out of the image file by their
    // offsets, which works only where partitions are views of that image. A file-backed board
    // keeps them in files of their own. The check stands before SharedDemo, so a skipped test does
    // not start the host demo.
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "partitions are views of the image on loop devices only";
        ASSERT_EQ(SharedDemo("host").result.exitStatus, 0) << SharedDemo("host").result.output;
    }
    static std::string DemoFile(const std::string& name) { return SharedDemo("host").File(name); }
    // The partition table is in the first 512-byte sector. It is read from the image file afresh
    // on each call, so it shows what the latest run left there.
    std::vector<DosPartition> Table() const { return ParseDosTable(ReadRange(m_emmc, 0, 512)); }
    // Copies the first partition out of the image into a file and has fsck.fat judge it. With -n
    // the checker changes nothing, and status 0 means it found no errors.
    void ExpectFatFirstPartition(const DosPartition& p1) const {
        const std::string fat = m_dir / "p1.fat";
        // The table counts in sectors of 512 bytes, ReadRange in bytes: a partition that starts at
        // sector 100 and has 8 sectors is read from byte 51200, for 4096 bytes.
        WriteFile(fat, ReadRange(m_emmc, p1.start * 512, p1.sectors * 512));
        const SubprocessResult fsck = RunSubprocess({"fsck.fat", "-n", fat});
        EXPECT_EQ(fsck.exitStatus, 0) << fsck.output;
    }
    // Compares as many bytes as the image file has, from the partition's first byte on. What
    // follows in a larger partition is not looked at, since the image need not fill it.
    void ExpectFileSystemImageAt(const DosPartition& p2, const std::string& image) const {
        const std::string expected = ReadFile(image);
        // The comparison is made inside EXPECT_TRUE so that a failure prints the short message
        // below; EXPECT_EQ would print both file system images.
        EXPECT_TRUE(ReadRange(m_emmc, p2.start * 512, expected.size()) == expected)
            << image << " is not at the first byte of partition 2 (sector " << p2.start << ")";
    }
    inkflash::test::TempDir m_dir;
    // Built from m_dir, so it must stay declared after it: members are initialised in the order of
    // their declaration. No file is there when a test begins; the first run given this path writes
    // it.
    std::string m_emmc = m_dir / "emmc.img";
};

// The two runs depend on each other: the field update needs the partition table and the version
// record that the factory install wrote to the same image file, so their order cannot be changed.
TEST_F(RunOnImage, FactoryInstallThenFieldUpdateOnOneImage) {
    const SubprocessResult factory =
        Inksim({"run", "--factory", "--package", DemoFile("factory.img"), "--emmc", m_emmc});
    ASSERT_EQ(factory.exitStatus, 0) << factory.output;
    EXPECT_TRUE(Contains(factory.output, "starts: 1, "));
    // Read once, after the factory install, and used again after the field update. The later
    // checks therefore also require the partitions to be where the install put them: a partition
    // that had moved would fail the comparison.
    const std::vector<DosPartition> table = Table();
    // Must stop the test when it fails, since table[0] and table[1] are read below.
    ASSERT_EQ(table.size(), 2u) << "no partition table written";
    EXPECT_EQ(table[0].type, 0x0c);
    ExpectFatFirstPartition(table[0]);
    ExpectFileSystemImageAt(table[1], DemoFile("images/fs-1.bin"));

    // The image made above is loaded, its partitions attached, and updated.
    const SubprocessResult field =
        Inksim({"run", "--package", DemoFile("update.img"), "--emmc", m_emmc});
    ASSERT_EQ(field.exitStatus, 0) << field.output;
    // Shows that the second command started from the image of the first: on a blank eMMC there
    // would be no version record to find.
    EXPECT_TRUE(Contains(field.output, "version record before: present: boot 1 "));
    EXPECT_TRUE(Contains(field.output, "start 2: exit 1, reboot, LED 5, reboot flag 0, "));
    ExpectFatFirstPartition(table[0]);
    ExpectFileSystemImageAt(table[1], DemoFile("images/fs-2.bin"));
}

// run --package puts the block list and its signature beside the package on
// the card: the keyed updater takes the single pass.
TEST_F(RunOnImage, PutsTheSignatureFilesOnTheCard) {
    // The signature can only be judged by the updater built with a key, so the default updater is
    // replaced with --updater.
    const std::string keyed = Toolchain::Defaults(Arch::Host).keyedUpdater;
    const SubprocessResult run =
        Inksim({"run", "--updater", keyed, "--package", DemoFile("signed.img"), "--boots", "1"});
    // The exit status is left unchecked. One start is enough to see the signature accepted, and a
    // run that --boots 1 ends before the update is through does not count as finished.
    EXPECT_TRUE(Contains(run.output, "package signed by key ")) << run.output;
    EXPECT_TRUE(Contains(run.output, "trusted comment: inksim demo field update")) << run.output;
}

// --emmc-out: the run's eMMC goes there, and the --emmc image (with the
// partitions of a file-backed one beside it) stays byte for byte as it was,
// whether the run finishes, is stopped by --max-time or has its power cut.
TEST(EmmcOut, RunsOnACopyAndLeavesTheInputAsItWas) {
    ASSERT_EQ(SharedDemo("host").result.exitStatus, 0) << SharedDemo("host").result.output;
    // One row for each way a run can end. `status` is inksim's exit status: a power cut that was
    // asked for still gives 0, a run stopped by --max-time gives 1. In that row sleep gets "0 5",
    // which adds up to five seconds, ten times the limit of 0.5, and it writes nothing to the
    // eMMC, hence `written` is false.
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        bool written;  // out.img holds what the run wrote
    } rows[] = {
        {"finished", {"--package", "update.img"}, 0, true},
        // An updater that outlasts --max-time on any machine.
        {"--max-time", {"--updater", "/bin/sleep", "--max-time", "0.5", "--", "0", "5"}, 1, false},
        {"power cut", {"--package", "update.img", "--power-cut", "write:30"}, 0, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        inkflash::test::TempDir dir;
        // Suffixes of the files that make up the eMMC: "" is the image itself. On a loop device
        // that is the whole list; on a file-backed board ".p1" and ".p2" join it, so the list has
        // one entry or three.
        std::vector<std::string> files{""};
        for (const char* side : {".p1", ".p2"}) {
            if (Resolves(SharedDemo("host").File("emmc-factory.img") + side)) files.push_back(side);
        }
        std::map<std::string, std::string> before;
        for (const auto& side : files) {
            // The input is a fresh copy for each row. The shared demo's image stays out of reach
            // of the runs, and `before` holds the bytes that the copy must still have afterwards.
            CopySparse(SharedDemo("host").File("emmc-factory.img" + side), dir / ("in.img" + side));
            before[side] = ReadFile(dir / ("in.img" + side));
        }
        std::vector<std::string> args{"run", "--emmc", dir / "in.img", "--emmc-out",
                                      dir / "out.img"};
        for (const auto& arg : row.args) {
            // "update.img" in the table stands for the demo's package, whose path is known only
            // when the test runs. Other arguments go through as they are.
            args.push_back(arg == "update.img" ? SharedDemo("host").File(arg) : arg);
        }
        const SubprocessResult run = Inksim(args);
        EXPECT_EQ(run.exitStatus, row.status) << run.output;
        EXPECT_TRUE(Contains(run.output, "eMMC image: " + dir / "out.img" + "\n")) << run.output;
        for (const auto& side : files) {
            // Compared as a truth value, so that a failure names the file and does not print a
            // whole eMMC image.
            EXPECT_TRUE(ReadFile(dir / ("in.img" + side)) == before[side]) << "in.img" << side;
        }
        // The output image must exist even after the run that was stopped by --max-time and wrote
        // nothing, because the report names it as the run's eMMC.
        ASSERT_TRUE(Resolves(dir / "out.img"));
        if (!row.written) continue;
        // Fails only if no write can be seen. On a loop device out.img alone decides. On a
        // file-backed board a write may have gone to a partition's file: if out.img equals the
        // input but out.img.p2 differs, the condition is true && (false || false), which is false,
        // and the check passes.
        EXPECT_FALSE(ReadFile(dir / "out.img") == before[""] &&
                     (files.size() == 1 || ReadFile(dir / "out.img.p2") == before[".p2"]))
            << "the run's writes are not in out.img";
    }
}

TEST(Panel, DrawingThatWasNeverRefreshedDoesNotShow) {
    inkflash::test::TempDir dir;
    // The probe takes the updater's place. --keep-board leaves the board's folder behind after the
    // run, and the end of this test needs it to read the framebuffer's file.
    const SubprocessResult run =
        Inksim({"run", "--updater", INKSIM_PANEL_PROBE, "--frames", dir / "frames", "--board-dir",
                dir / "board", "--keep-board", "--", "unused"});
    // The probe is no update: it never shows the end banner.
    ASSERT_EQ(run.exitStatus, 1) << run.output;
    EXPECT_TRUE(Contains(run.output, "shows no end banner")) << run.output;
    EXPECT_TRUE(Contains(run.output, "board: " + dir / "board" + " (kept)\n")) << run.output;
    // The full refresh of the start and the band of the one line shown.
    EXPECT_EQ(FolderEntries(dir / "frames"),
              (std::vector<std::string>{"final.png", "start1-001.png", "start1-002.png"}));
    const RgbImage panel = ReadPng(dir / "frames/final.png");
    // Comparing with the list {0} says more than finding the text: it must stand on the first row
    // of cells and on no other.
    EXPECT_EQ(RowsShowing(panel, "shown"), std::vector<int>{0});
    // Everything below the first 22 pixel lines must be white. This is how drawing that was never
    // refreshed would be noticed wherever it is, including shapes that are not text.
    EXPECT_TRUE(AllWhite(Crop(panel, 0, kCellHeight, panel.width, panel.height - kCellHeight)));

    // The framebuffer holds what was drawn all the same.
    const fake_eink::Image memory = fake_eink::read_image(dir / "board/dev/fb0", 600, 800);
    const RgbImage drawn = ToRgb(memory);
    EXPECT_EQ(RowsShowing(drawn, "hidden"), std::vector<int>{1});
    // A square of 50 x 50 pixels at (300, 400) must hold at least one byte that is not white: the
    // probe drew there too, and the panel did not show it.
    EXPECT_FALSE(AllWhite(Crop(drawn, 300, 400, 50, 50)));
}

// What users ran and saw: each command line's exit status (0 finished as an
// update finishes, 1 failed or did not finish, 2 usage) and the line that
// says why. {demo} is the host demo's folder, {dir} one of this test's.
TEST(ExitStatus, SaysWhetherTheRunFinishedOrWhatIsWrong) {
    ASSERT_EQ(SharedDemo("host").result.exitStatus, 0) << SharedDemo("host").result.output;
    inkflash::test::TempDir dir;
    // `says` must appear in the output, `unsaid` must not. A row may leave `unsaid` out, because
    // it has a default. {demo}, {dir} and {keyed} are filled in for the arguments and for `says`
    // but not for `unsaid`, so a placeholder there would be searched for literally.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string says;
        std::string unsaid = "";  // nowhere in the output
    } rows[] = {
        {{"run", "{demo}/update.img"},
         2,
         "inksim: run: the updater takes two arguments, not {demo}/update.img alone; did you "
         "mean --package {demo}/update.img?"},
        {{"run", "--", "0"},
         1,
         "inksim: run: did not finish: start 1 shows an error of the updater: \"usage: updater "
         "FACTORY_MODE UPDATE_FILE\""},
        // The file system image overruns the second partition of a small eMMC.
        {{"run", "--factory", "--package", "{demo}/factory.img", "--emmc-size", "28M"},
         1,
         "inksim: factory install: did not finish: start 1 shows an error of the updater: "
         "\"4194304 bytes from byte 0 run past the end of /dev/mmcblk0p2 at 3141632; nothing "
         "written\"\n"},
        {{"run", "--updater", "/bin/sleep", "--timeout", "0.5", "--", "5"},
         1,
         "inksim: run: did not finish: start 1 was killed at the time limit (--timeout 0.5)\n"},
        // --max-time bounds the whole run: a start that goes on, and starts without end.
        {{"run", "--updater", "/bin/sleep", "--max-time", "0.5", "--", "5"},
         1,
         "inksim: run: did not finish: --max-time 0.5 ended the run during start 1\n"},
        {{"run", "--updater", "{dir}/rebooter", "--boots", "1000000", "--max-time", "1", "--", "x"},
         1,
         "inksim: run: did not finish: --max-time 1 ended the run "},
        {{"run", "--max-time", "0", "--package", "{demo}/update.img"},
         2,
         "inksim: --max-time 0: give more than 0 seconds\n"},
        {{"run", "--package", "{demo}/update.img", "--boots", "1", "--junit", "{dir}/j.xml"},
         1,
         "inksim: run: did not finish: --boots 1 ended the run: start 1 rebooted with the "
         "reboot flag at 1, and the reader would go on rebooting"},
        // A package that holds no section, or whose index stops early: no
        // update, which --expect nothing-written makes the expected end.
        {{"run", "--package", "{dir}/zeros.img"},
         1,
         "\ninksim: run: the package has no section that the updater reads, so nothing was "
         "updated (--expect nothing-written makes that the run's expected end)\n"},
        {{"run", "--package", "{dir}/notes.txt"},
         1,
         "; the updater stops reading the package at byte 174417801 (end of file)\n"},
        {{"run", "--package", "{dir}/zeros.img", "--expect", "nothing-written"},
         0,
         "\nverdict: finished, nothing written (as --expect nothing-written expects)\n"},
        {{"run", "--package", "{dir}/trunc.img"},
         1,
         "index stops here\"; the updater stops reading the package at byte 40 (data cut "
         "short)\n"},
        {{"run", "--package", "{dir}/trunc.img", "--expect", "nothing-written"},
         0,
         "(as --expect nothing-written expects)\n"},
        {{"run", "--expect", "failed", "--", "0"}, 0, "(as --expect failed expects)\n"},
        {{"run", "--package", "{dir}/zeros.img", "--expect", "failed"},
         1,
         "inksim: run: the run finished as an update finishes; --expect failed asks for a "
         "failure\n"},
        {{"run", "--package", "{dir}/zeros.img", "--expect", "refused"},
         1,
         "inksim: run: did not finish: the package was not refused as it should be (exit 1, "
         "reboot"},
        {{"run", "--updater", "{keyed}", "--package", "{demo}/changed.img", "--expect", "refused"},
         0,
         "\nverdict: finished, nothing written\n",
         "hint:"},
        {{"run", "--package", "{dir}/zeros.img", "--expect", "done"},
         2,
         "inksim: run: --expect: done not in {finished,refused,failed,nothing-written}"},
        // -q: the report alone.
        {{"run", "-q", "--package", "{dir}/zeros.img", "--expect", "nothing-written"},
         0,
         "\n=== inksim report: run ===\n",
         "=== run, start 1: updater"},
        {{"run", "--package", "{dir}/zeros.img", "--expect-writes"},
         1,
         "\ninksim: run: finished, nothing written; --expect-writes asks for writes; the "
         "package has no section that the updater reads\n"},
        {{"run", "--package", "{demo}/update.img"},
         1,
         "\ninksim: hint: the eMMC had no partition table (a blank eMMC has none until a "
         "factory install writes one), so the file system image had no partition to go to; "
         "install first with inksim run --factory --package FACTORY.img --emmc emmc.img, then "
         "update that --emmc emmc.img\n"},
        // The hint only where its cause is seen: a refusal, and --max-time, on a blank eMMC.
        {{"run", "--updater", "{keyed}", "--package", "{demo}/changed.img"},
         1,
         "inksim: run: did not finish: start 1 shows an error of the updater: \"package refused: ",
         "hint:"},
        // A field update (first argument 0) that --max-time ends, whatever the machine's speed.
        {{"run", "--updater", "/bin/sleep", "--max-time", "0.5", "--", "0", "5"},
         1,
         "inksim: run: did not finish: --max-time 0.5 ended the run",
         "hint:"},
        // Words for a mistake.
        {{"run", "--updater", "{dir}/nope", "--", "0", "x"},
         2,
         "inksim: --updater {dir}/nope: no such file\n"},
        {{"run", "--max-time", "1.5x", "--", "0", "x"},
         2,
         "inksim: run: --max-time 1.5x: a number of seconds, such as 90 or 1.5\n"},
        {{"cuts-merge", "{dir}/notes.txt"},
         2,
         "inksim: {dir}/notes.txt: not a report of inksim cuts --json: not JSON at all\n",
         "json.exception"},
        {{"cuts-merge", "{dir}/run.json"},
         2,
         "inksim: {dir}/run.json: not a report of inksim cuts --json: a report of inksim run or "
         "demo --json\n"},
        // --emmc-out: the run's eMMC goes there, never over an input.
        {{"run", "--package", "{demo}/update.img", "--emmc-out", "{demo}/update.img", "--force"},
         2,
         "inksim: --emmc-out {demo}/update.img: is also an input of the command; it is never "
         "written over, even with --force\n"},
        {{"run", "--package", "{demo}/update.img", "--emmc", "{demo}/emmc.img", "--emmc-out",
          "{demo}/emmc.img", "--force"},
         2,
         "inksim: --emmc-out {demo}/emmc.img: is also an input of the command"},
        {{"run", "--package", "{demo}/update.img", "--emmc", "{dir}/none.img", "--emmc-out",
          "{dir}/out.img"},
         2,
         "inksim: --emmc {dir}/none.img: no such file; with --emmc-out it is the eMMC the run "
         "starts from\n"},
        // A file-backed board's image without its partitions beside it.
        {{"run", "--file-backed", "--package", "{demo}/update.img", "--emmc", "{dir}/copy.img"},
         2,
         "inksim: --emmc {dir}/copy.img: a file-backed board keeps each partition in a file "
         "beside the image, and {dir}/copy.img.p1 and {dir}/copy.img.p2 are missing; copy them "
         "with the image"},
        {{"demo", "--dir", "/proc/nope"}, 2, "inksim: --dir /proc/nope: cannot make /proc/nope ("},
        {{"demo", "--dir", "{dir}/earlier"},
         2,
         "inksim: --dir {dir}/earlier: holds start1-099.png, which is no demo's; give a new or "
         "empty folder, or --force to write the demo's files there all the same\n"},
        {{"run", "--package", "{demo}/update.img", "--frames", "{dir}/earlier"},
         2,
         "inksim: --frames {dir}/earlier: the folder is not empty (it holds start1-099.png); "
         "give a new or empty folder"},
        {{"run", "--package", "{demo}/update.img", "--junit", "{demo}/images/boot-1.bin"},
         2,
         "inksim: --junit {demo}/images/boot-1.bin: exists; give --force to replace it\n"},
        {{"run", "--package", "{demo}/update.img", "--junit", "{demo}/update.img", "--force"},
         2,
         "inksim: --junit {demo}/update.img: is also an input of the command; it is never "
         "written over, even with --force\n"},
        {{"run", "--package", "{demo}/update.img", "--", "0", "x"},
         2,
         "inksim: run: give --package or the updater's arguments after --, not both\n"},
        {{"run", "--package", "{demo}/update.img", "--emmc", "{demo}/update.img"},
         2,
         "inksim: --emmc {demo}/update.img: the same file as --package; it would be written "
         "over\n"},
        // The demo's own page is there: another one is not written over it.
        {{"run", "--package", "{demo}/update.img", "--html", "{demo}/report.html"},
         2,
         "inksim: --html {demo}/report.html: exists; give --force to replace it\n"},
        {{"cuts", "--package", "{demo}/update.img", "--emmc", "{demo}/emmc.img", "--html",
          "{demo}/update.img", "--force"},
         2,
         "inksim: --html {demo}/update.img: is also an input of the command; it is never "
         "written over, even with --force\n"},
        {{"run", "--card", "nocard", "--package", "{demo}/update.img"},
         2,
         "inksim: --card nocard: no such folder\n"},
        {{"run", "--emmc", "{demo}/images/boot-1.bin", "--package", "{demo}/update.img"},
         2,
         "inksim: --emmc {demo}/images/boot-1.bin: not an eMMC image for this board: 49152 "
         "bytes leave no room for the 47112-sector reserved area"},
        {{"run", "--emmc", "{dir}/gone/e.img", "--package", "{demo}/update.img"},
         2,
         "inksim: --emmc {dir}/gone/e.img: no folder {dir}/gone to write the image in\n"},
        {{"run", "--boots", "0", "--package", "{demo}/update.img"},
         2,
         "inksim: run: --boots: 0 is less than 1\n"},
        {{"run", "--timeout", "-1", "--package", "{demo}/update.img"},
         2,
         "inksim: --timeout -1: give more than 0 seconds\n"},
        {{"run", "--package", "{demo}/update.img", "--kernel-log", "{dir}/k"},
         2,
         "inksim: --kernel-log: the device sandbox runs no kernel of its own"},
        // What the backend cannot do, refused before a board is laid out.
        {{"run", "--package", "{demo}/update.img", "--block-log", "{dir}/b.log"},
         2,
         "inksim: --block-log: the device sandbox has no block layer; the option goes with "
         "--board\n"},
        {{"run", "--board", "--package", "{demo}/update.img", "--power-cut", "write:3"},
         2,
         "inksim: --power-cut: the emulated board cuts by time only (time:SECONDS); a cut at a "
         "device write needs the sandbox\n"},
        {{"run", "--board", "--emmc-size", "48M", "--package", "{demo}/update.img"},
         2,
         "inksim: --emmc-size 48M: 50331648 bytes: the emulated board's SD controller takes a "
         "power of two of bytes (for instance 32M)\n"},
        {{"demo", "--board", "--arch", "host"},
         2,
         "inksim: --board: the emulated board runs the armhf build (--arch armhf)\n"},
        {{"run", "--kernal", "x"}, 2, "inksim: run: unknown option --kernal\n"},
        // Not an option of cuts, nor listed by its --help.
        {{"cuts", "--package", "{demo}/update.img", "--emmc", "{dir}/e.img", "--kernel-log",
          "{dir}/k"},
         2,
         "inksim: cuts: unknown option --kernel-log\n"},
        {{"demo", "--boaard"}, 2, "inksim: demo: unknown option --boaard; did you mean --board?\n"},
        {{"help", "run"}, 0, "Usage: inksim run [OPTIONS]"},
        {{"help", "rn"}, 2, "inksim: help: unknown command rn; did you mean run?\n"},
        {{"--version"}, 0, "inksim 0.1 (commit "},
    };
    // One mebibyte of zeros: a package without a section. It is used by the rows on --expect,
    // where the same run counts as finished or failed depending on what was expected.
    inkflash::test::MakeSparseFile(dir / "zeros.img", 1 << 20);
    // Text that is neither a package nor JSON, so it serves two kinds of rows: the updater runs
    // out of data while reading it, and cuts-merge rejects it.
    WriteFile(dir / "notes.txt", "release notes\nnothing here is a package\n");
    // The header and the first section's head: its data runs past the end.
    WriteFile(dir / "trunc.img", ReadRange(SharedDemo("host").File("update.img"), 0, 4096));
    // Valid JSON with the outline of a run's report. It makes cuts-merge give its other refusal:
    // not "not JSON at all" but a report of the wrong command.
    WriteFile(dir / "run.json", "{\"formatVersion\": 1, \"runs\": []}\n");
    // Copied without the files of its partitions, which is the case the --file-backed row is
    // about: the message must name the missing .p1 and .p2.
    CopySparse(SharedDemo("host").File("emmc.img"), dir / "copy.img");
    // An updater that does nothing but reboot. With a limit of 1000000 starts it is --max-time 1
    // that ends the run, whichever start it is in, so the expected text stops before that detail.
    WriteFile(dir / "rebooter", "#!/bin/sh\nreboot\n");
    // The script is started as a program, and a file just written is not executable until its mode
    // says so.
    chmod((dir / "rebooter").c_str(), 0755);
    // A folder with a single picture that looks like a frame. The demo and --frames must both
    // refuse to write there, each with its own message naming the file found.
    MakeFolders(dir / "earlier");
    WriteFile(dir / "earlier/start1-099.png", "");
    const std::string demo = SharedDemo("host").dir / "demo";
    // Works on its own copy of the text and puts in the real path for each placeholder, as often
    // as it occurs: the row on copy.img names {dir} three times in one message.
    auto fill = [&](std::string text) {
        // The first pair's type is spelled out because the list's type is deduced from it; the
        // braces of the other two have no type of their own.
        for (const auto& [name, value] :
             {std::pair<std::string, std::string>{"{demo}", demo},
              {"{dir}", dir.Path()},
              {"{keyed}", Toolchain::Defaults(Arch::Host).keyedUpdater}}) {
            // The search starts again from the beginning after each replacement and ends when the
            // name is gone. A value must therefore not contain its own placeholder, or the loop
            // would not end.
            for (size_t at; (at = text.find(name)) != std::string::npos;) {
                text.replace(at, name.size(), value);
            }
        }
        return text;
    };
    // Rows that aim an output at one of the demo's files expect a refusal, even with --force: a
    // run that did write there would spoil the demo for the tests after this one. Some figures
    // follow from the inputs: 48M is 48 * 1048576 = 50331648 bytes, not a power of two, and 49152
    // bytes are 96 sectors, far fewer than the 47112 reserved.
    for (const auto& row : rows) {
        std::vector<std::string> args;
        std::string line;
        // `line` collects the arguments before they are filled in, so a failure message shows the
        // command as it is written in the table and is easy to look up there.
        for (const auto& arg : row.args) args.push_back(fill(arg)), line += " " + arg;
        const SubprocessResult run = Inksim(args);
        EXPECT_EQ(run.exitStatus, row.status) << "inksim" << line << "\n" << run.output;
        EXPECT_TRUE(Contains(run.output, fill(row.says))) << "inksim" << line << "\n" << run.output;
        // A row without an `unsaid` text must be passed over: searching for an empty text succeeds
        // at position 0 of any output, and the check would fail.
        if (!row.unsaid.empty()) {
            EXPECT_FALSE(Contains(run.output, row.unsaid)) << "inksim" << line << "\n"
                                                           << run.output;
        }
    }
    // j.xml comes from the row with --boots 1 above, so this must follow the loop. The run did not
    // finish, and its report has to be written all the same, with one of its two tests failed.
    EXPECT_TRUE(Contains(ReadFile(dir / "j.xml"),
                         "<testsuite name=\"inksim run: update.img\" tests=\"2\" failures=\"1\""));
    // xmllint checks the file against the schema, with --noout keeping the document itself out of
    // the output. Its status is 0 when the file is valid.
    const SubprocessResult schema =
        RunSubprocess({"xmllint", "--noout", "--schema", JUNIT_XSD, dir / "j.xml"});
    EXPECT_EQ(schema.exitStatus, 0) << schema.output;
}

// The demo's report is valid under its schema (the run's, with every run's
// form: a factory install, a field update, signed runs).
TEST(JsonReport, TheDemosIsValidUnderItsSchema) {
    inkflash::test::TempDir dir;
    // A demo of its own, since the shared one ran without --json. The shell is there to send
    // standard output alone to the file. After `bash -c SCRIPT` the next argument is $0, so the
    // binary is $0, the folder $1 and the report $2; exec puts inksim in the shell's place, so the
    // status is its own.
    const SubprocessResult run =
        RunSubprocess({"bash", "-c", "exec \"$0\" demo --json --dir \"$1\" > \"$2\"", INKSIM_BINARY,
                       dir / "demo", dir / "report.json"});
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    // An empty string is the answer for a valid document; otherwise the failure message shows what
    // the schema objects to.
    EXPECT_EQ(inkflash::test::JsonSchemaErrors(ReadFile(dir / "report.json"), "inksim-demo"), "");
}

// With --json the report alone is on standard output, as JSON that keeps a
// package name outside ASCII as it is.
TEST(JsonReport, IsAllOfStandardOutputAndKeepsNamesAsTheyAre) {
    ASSERT_EQ(SharedDemo("host").result.exitStatus, 0) << SharedDemo("host").result.output;
    inkflash::test::TempDir dir;
    // The name holds the letter e with an acute accent twice, as its two UTF-8 bytes C3 A9. The
    // same bytes are expected below in the path on the card, so a report that dropped or replaced
    // them would fail.
    const std::string package = dir / "usine-\xc3\xa9t\xc3\xa9.img";
    CopySparse(SharedDemo("host").File("factory.img"), package);
    const SubprocessResult run =
        RunSubprocess({"bash", "-c", "exec \"$0\" run --factory --package \"$1\" --json > \"$2\"",
                       INKSIM_BINARY, package, dir / "report.json"});
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_EQ(inkflash::test::JsonSchemaErrors(ReadFile(dir / "report.json"), "inksim-run"), "");
    // parse() throws on anything that is not one JSON document, so a console line that strayed to
    // standard output would make the test fail here.
    const nlohmann::json report = nlohmann::json::parse(ReadFile(dir / "report.json"));
    EXPECT_EQ(report["finished"], true);
    // A reference into `report`, which must stay alive while it is used. The command made a single
    // run, so its facts are in the first entry.
    const nlohmann::json& factory = report["runs"][0];
    EXPECT_EQ(factory["title"], "factory install");
    EXPECT_EQ(factory["updaterArgs"][1], "/mnt/updatesd/usine-\xc3\xa9t\xc3\xa9.img");
    ASSERT_EQ(factory["starts"].size(), 1u);
    EXPECT_EQ(factory["starts"][0]["led"], 3);
    EXPECT_EQ(factory["starts"][0]["rebooted"], false);
    EXPECT_EQ(factory["starts"][0]["endBanner"], true);
    // rfind with position 0 can match only at the start, so the result 0 means that the first
    // tool's command line begins with this text. What follows it is left open.
    EXPECT_EQ(factory["starts"][0]["tools"][0].get<std::string>().rfind("mbr -f /dev/mmcblk0", 0),
              0u);
    EXPECT_EQ(factory["versionsBefore"]["present"], false);
    EXPECT_EQ(factory["versionsAfter"]["versions"]["fs"], 1);
    EXPECT_EQ(factory["verdict"]["finished"], true);
    EXPECT_TRUE(
        Contains(run.output, "=== factory install, start 1: updater 1 /mnt/updatesd/usine-"))
        << "the consoles go to standard error";
}

// The digest comes from the sha256sum program and not from inksim's own code, which makes it an
// independent check of the report. The program prints 64 hexadecimal digits before the file's
// name, and these are cut out.
std::string Sha256Of(const std::string& file) {
    const SubprocessResult sum = RunSubprocess({"sha256sum", file});
    EXPECT_EQ(sum.exitStatus, 0) << sum.output;
    return sum.output.substr(0, 64);
}

// What a run read, by sha256 and size, and when it ran: the package, the
// eMMC as the first start found it (blank: 64 MiB of zeros) and the updater.
TEST(JsonReport, NamesWhatTheRunReadAndWhen) {
    ASSERT_EQ(SharedDemo("host").result.exitStatus, 0) << SharedDemo("host").result.output;
    inkflash::test::TempDir dir;
    const std::string package = SharedDemo("host").File("factory.img");
    const SubprocessResult run =
        RunSubprocess({"bash", "-c", "exec \"$0\" run --factory --package \"$1\" --json > \"$2\"",
                       INKSIM_BINARY, package, dir / "report.json"});
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    const std::string text = ReadFile(dir / "report.json");
    EXPECT_EQ(inkflash::test::JsonSchemaErrors(text, "inksim-run"), "");
    const nlohmann::json report = nlohmann::json::parse(text);
    EXPECT_EQ(report["tool"]["name"], "inksim");
    EXPECT_EQ(report["tool"]["version"], "0.1");
    const nlohmann::json& factory = report["runs"][0];
    EXPECT_EQ(factory["package"]["path"], package);
    EXPECT_EQ(factory["package"]["sha256"], Sha256Of(package));
    EXPECT_EQ(factory["package"]["size"], FileSize(package));
    // A blank eMMC made again for comparison: 64 << 20 is 67108864 bytes, and a sparse file reads
    // as zeros. Its digest must be the one that the report gives for the eMMC before the first
    // start.
    inkflash::test::MakeSparseFile(dir / "blank", 64 << 20);
    EXPECT_EQ(factory["emmc"]["sha256"], Sha256Of(dir / "blank"));
    EXPECT_EQ(factory["emmc"]["size"], 64 << 20);
    EXPECT_EQ(factory["updater"]["sha256"], Sha256Of(Toolchain::Defaults(Arch::Host).updater));
    const std::string build = factory["updater"]["build"];
    // The form is a month's three letters, a day padded with a space to two places, a year, a dot
    // and eight characters such as 12:34:56. Only the form is checked, because the moment changes
    // with each build.
    EXPECT_TRUE(
        std::regex_match(build, std::regex("[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}\\.[0-9:]{8}")))
        << build;
    // The key has to be absent: count() would give 1 for a key that is there with null as its
    // value.
    EXPECT_EQ(factory.count("signature"), 0u) << "no signature file beside the package";
    // The two times are compared as text, which agrees with their order in time as long as both
    // are written in the same form with fixed widths. The run cannot have begun before the command
    // that made it.
    EXPECT_GE(factory["startedAt"].get<std::string>(), report["startedAt"].get<std::string>());
    EXPECT_GT(factory["starts"][0]["seconds"], 0);
    // The run's time includes its start, so it can be equal or longer but not shorter.
    EXPECT_GE(factory["seconds"], factory["starts"][0]["seconds"]);
    EXPECT_EQ(factory["starts"][0]["led"], 3);
    EXPECT_EQ(factory["starts"][0]["rebootFlag"], 0);
}

// Every kind of run's JSON holds to its schema (the demo's: above); a signed
// run's names the form, the key, the trusted comment and the updater's verdict.
TEST(JsonReport, HoldsToItsSchemaAndNamesTheSignature) {
    ASSERT_EQ(SharedDemo("host").result.exitStatus, 0) << SharedDemo("host").result.output;
    const std::string keyed = Toolchain::Defaults(Arch::Host).keyedUpdater;
    const std::string demo = SharedDemo("host").dir / "demo";
    // The first three rows go through the three verdicts on a signature: accepted by the keyed
    // updater, refused for the changed package, and not checked by an updater without a key. The
    // other two have an empty verdict and are held to the schema alone.
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* schema;
        const char* verdict;  // of the signature; "" none
    } rows[] = {
        {"signed",
         {"run", "--updater", keyed, "--package", demo + "/signed.img", "--boots", "1"},
         "inksim-run",
         "accepted"},
        {"changed",
         {"run", "--updater", keyed, "--package", demo + "/changed.img", "--expect", "refused"},
         "inksim-run",
         "refused"},
        {"unkeyed",
         {"run", "--package", demo + "/signed.img", "--boots", "1"},
         "inksim-run",
         "not checked"},
        {"updater's arguments", {"run", "--", "0", "x"}, "inksim-run", ""},
        {"power cut",
         {"run", "--factory", "--package", demo + "/factory.img", "--power-cut", "write:40"},
         "inksim-run",
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        inkflash::test::TempDir dir;
        // The script takes the report's path and the command off the front and passes on the rest.
        // The third row becomes `inksim run --json --package .../signed.img --boots 1`. --json
        // goes directly after the command because one row contains `--`, and what stands behind
        // that belongs to the updater.
        std::vector<std::string> args{
            "bash", "-c",
            "out=$1 command=$2; shift 2; exec \"$0\" \"$command\" --json \"$@\" > \"$out\"",
            INKSIM_BINARY, dir / "report.json"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const SubprocessResult run = RunSubprocess(args);
        // Both 0 and 1 are accepted: a run that did not finish, as with --boots 1, still writes
        // its report. A status of 2 is a mistake in the command line, and there would be no report
        // to read.
        ASSERT_LE(run.exitStatus, 1) << run.output;
        const std::string text = ReadFile(dir / "report.json");
        EXPECT_EQ(inkflash::test::JsonSchemaErrors(text, row.schema), "");
        // Taken as a copy and not as a reference: the parsed document is a temporary that is gone
        // at the end of this statement.
        const nlohmann::json first = nlohmann::json::parse(text)["runs"][0];
        if (std::string(row.verdict).empty()) continue;
        // Stops the test if the key is missing, before the lookups below rely on it, and prints
        // the report that lacks it.
        ASSERT_TRUE(first.contains("signature")) << text;
        const nlohmann::json& signature = first["signature"];
        EXPECT_EQ(signature["form"], "single pass");
        EXPECT_EQ(signature["keyId"].get<std::string>().size(), 16u);
        EXPECT_EQ(signature["trustedComment"], "inksim demo field update");
        EXPECT_EQ(signature["verdict"], row.verdict);
    }
}

using inksim_test::Class;
using inksim_test::Dom;

// 6284552 as "6,284,552".
std::string GroupedDigits(uint64_t n) {
    // Commas go in from the right, so the positions still to come do not shift. For 6284552, `at`
    // is 7 and gives 6284,552, then 4 and gives 6,284,552, then 1 and the loop ends. The condition
    // is > 3 and not >= 3, so 123456 becomes 123,456 without a comma in front.
    std::string digits = std::to_string(n);
    for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

// What one run's section of a page shows.
struct RunShown {
    // Also the number of final panel pictures that the section must show, one for each start.
    size_t starts;
    std::set<std::string> changed;  // places of the eMMC map; the others unchanged
    std::string marked;             // the start of the console line marked, "" none
    std::vector<std::pair<std::string, std::string>> captions;  // frame id, console line
    std::vector<std::string> meanings;  // how each start's ending reads, from its start
};

// Checks one run's section of the page. Each XPath begins with the section's id, so elements of
// other runs on the same page are not counted. The number of frames is not given by the caller but
// taken from the page's own table and held against its pictures.
void ExpectRun(const Dom& dom, const std::string& id, const RunShown& shown) {
    SCOPED_TRACE(id);
    const std::string run = "//section[@id='" + id + "']";
    EXPECT_EQ(dom.Count(run + "//tr[" + Class("start") + "]"), shown.starts);
    size_t refreshes = 0;
    for (const auto& cell : dom.Texts(run + "//tr[" + Class("start") + "]/td[6]")) {
        // The sixth column holds a start's number of refreshes. Starts with 4 and 3 refreshes must
        // give 7 thumbnails, 7 full frames and 7 captions in the section. A cell that is not a
        // number makes stoul throw, which fails the test.
        refreshes += std::stoul(cell);
    }
    // Without this, a table full of zeros and a page without pictures would agree with each other
    // and pass.
    EXPECT_GT(refreshes, 0u);
    EXPECT_EQ(dom.Count(run + "//img[" + Class("thumbnail") + "]"), refreshes);
    EXPECT_EQ(dom.Count(run + "//img[" + Class("full-frame") + "]"), refreshes);
    EXPECT_EQ(dom.Count(run + "//figcaption"), refreshes);
    for (const auto& [frame, line] : shown.captions) {
        // A frame's id is the run's id, a dash and the name from the table, such as
        // run-1-start-1-frame-4. The caption has to be the console line in full, not just its
        // beginning.
        EXPECT_EQ(dom.Text(run + "//div[@id='" + id + "-" + frame + "']//p/code"), line) << frame;
    }
    const auto meanings =
        dom.Texts(run + "//tr[" + Class("start") + "]/td[" + Class("meaning") + "]");
    // The loop below reads both lists by the same index, so a difference in length must end the
    // function here.
    ASSERT_EQ(meanings.size(), shown.meanings.size());
    for (size_t i = 0; i < meanings.size(); ++i) {
        EXPECT_EQ(meanings[i].rfind(shown.meanings[i], 0), 0u) << meanings[i];
    }
    // The panel as each start left it.
    EXPECT_EQ(dom.Count(run + "//div[" + Class("final-panel") + "]//img"), shown.starts);
    const auto places = dom.Texts(run + "//a[" + Class("place") + "]/@data-place");
    // Keeps the loop below from passing on an empty or nearly empty map. The exact number is left
    // open, since the map also has places that no row names.
    EXPECT_GE(places.size(), 10u);
    for (const auto& place : places) {
        const std::string state = shown.changed.count(place) > 0 ? "changed" : "unchanged";
        // Exactly one link must have both this name and this state. A place drawn in the wrong
        // state gives 0, and one that appears twice in the right state gives 2.
        EXPECT_EQ(dom.Count(run + "//a[@data-place='" + place + "' and " + Class(state) + "]"), 1u)
            << place << " should be " << state;
    }
    const auto marked = dom.Texts(run + "//mark[" + Class("failure-line") + "]");
    if (shown.marked.empty()) {
        // marked.front() is evaluated only when the check fails, and then the list has an element.
        EXPECT_TRUE(marked.empty()) << marked.front();
    } else {
        ASSERT_EQ(marked.size(), 1u);
        EXPECT_EQ(marked[0].rfind(shown.marked, 0), 0u) << marked[0];
    }
}

// The pages of the demo, of a failing run and of hostile names, opened in
// Chromium and read back from the DOM it built.
TEST(HtmlReport, ShowsEachStartFrameAndPlaceInABrowser) {
    if (inksim_test::ChromiumProgram().empty()) {
        GTEST_SKIP() << "no chromium (Debian's package; scripts/install-deps installs it)";
    }
    ASSERT_EQ(SharedDemo("host").result.exitStatus, 0) << SharedDemo("host").result.output;
    // The limit is 2 << 20 = 2097152 bytes. The pictures are inside the page as base64 text, so
    // its size grows with the number of frames.
    EXPECT_LT(FileSize(SharedDemo("host").File("report.html")), 2u << 20);
    inkflash::test::TempDir dir;
    // A package and a card file whose names are markup, quotes and bytes
    // that are not UTF-8.
    const std::string hostile = "<script>alert(\"x\")'q\xff\xfe.img";
    const std::string wbf = "<b>\"w'\xff.wbf";
    CopySparse(SharedDemo("host").File("factory.img"), dir / hostile);
    MakeFolders(dir / "card");
    // The file on the card names the two waveform files written below, and one of these names is
    // markup as well. It thus reaches the page by another way than the package's name does.
    WriteFile(dir / "card/wfconf.ini", "wf_wbf=" + wbf + "\r\nwf_info=demo.info\r\n");
    WriteFile(dir / ("card/" + wbf), "w\n");
    WriteFile(dir / "card/demo.info", "i\n");
    // The places that a full factory install changes. Any other place on the page's map is
    // expected to be unchanged, so a new region that the install writes has to be added here.
    const std::set<std::string> everythingButGaps = {"partition table",
                                                     "partition 1 (books)",
                                                     "partition 2 (file system)",
                                                     "logo",
                                                     "kernel",
                                                     "recovery file system",
                                                     "recovery kernel",
                                                     "OEM info",
                                                     "version record",
                                                     "hard info",
                                                     "boot"};
    const std::set<std::string> fieldUpdate = {"partition 2 (file system)", "kernel",
                                               "version record", "boot"};
    // These texts are compared with the beginning of what the page says, so the page may go on
    // after them. They have to be changed together with the wording of the report.
    const std::string kFactoryEnd =
        "the normal end of a factory install: the end banner, the LED "
        "at 3, no reboot (the updater always exits 1)";
    const std::string kFieldEnd =
        "the normal end of a field update: the end banner, then the "
        "reboot into the system";
    const std::string kMidUpdate = "the mid-update reboot: the first pass is written";
    // The demo's page has four runs: factory, field, signed and changed, the last with nothing
    // changed and its refusal marked. The failing run's set lacks partition 2, because the image
    // did not fit and nothing was written there. In the hostile name the bytes FF and FE are not
    // valid UTF-8, and each is expected as one replacement character, EF BF BD.
    const struct {
        const char* name;
        std::vector<std::string> args;  // of inksim; empty: the demo's page
        int status;
        std::vector<RunShown> runs;
        std::string shown;  // a fact of the first run, as the page shows it
    } rows[] = {
        {"demo",
         {},
         0,
         {{1,
           everythingButGaps,
           "",
           {{"start-1-frame-1", "updateFile : /mnt/updatesd/factory.img"},
            {"start-1-frame-4",
             "update-wf /mnt/updatesd/demo.wbf /mnt/updatesd/demo.info success !"}},
           {kFactoryEnd}},
          {2,
           fieldUpdate,
           "",
           {{"start-2-frame-1", "updateFile : /mnt/updatesd/update.img"}},
           {kMidUpdate, kFieldEnd}},
          {2, fieldUpdate, "", {}, {kMidUpdate, kFieldEnd}},
          {1,
           {},
           "package refused: ",
           {},
           {"the package was refused: nothing written, no reboot"}}},
         SharedDemo("host").File("factory.img")},
        {"failing run",
         {"run", "--factory", "--package", SharedDemo("host").File("factory.img"), "--emmc-size",
          "28M"},
         1,
         {{1,
           {"partition table", "partition 1 (books)", "logo", "kernel", "recovery file system",
            "recovery kernel", "OEM info", "version record", "hard info", "boot"},
           "4194304 bytes from byte 0 run past the end of /dev/mmcblk0p2",
           {},
           {"a failure: \"4194304 bytes from byte 0 run past the end of /dev/mmcblk0p2"}}},
         SharedDemo("host").File("factory.img")},
        {"hostile names",
         {"run", "--factory", "--package", dir / hostile, "--card", dir / "card"},
         0,
         {{1,
           everythingButGaps,
           "",
           {{"start-1-frame-1",
             "updateFile : /mnt/updatesd/<script>alert(\"x\")'q\xEF\xBF\xBD\xEF\xBF\xBD.img"}},
           {kFactoryEnd}}},
         dir / "<script>alert(\"x\")'q\xEF\xBF\xBD\xEF\xBF\xBD.img"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string page = SharedDemo("host").File("report.html");
        // The demo's row has no arguments: its page was already written by the shared demo. For
        // the other rows inksim runs here and writes a page named after the row.
        if (!row.args.empty()) {
            page = dir / (std::string(row.name) + ".html");
            std::vector<std::string> args = row.args;
            args.insert(args.end(), {"--html", page});
            const SubprocessResult run = Inksim(args);
            ASSERT_EQ(run.exitStatus, row.status) << run.output;
            EXPECT_TRUE(Contains(run.output, "HTML report: " + page + "\n")) << run.output;
        }
        const inksim_test::BrowserPage browser =
            inksim_test::OpenInBrowser(page, INKSIM_TEST_OUTPUT_DIR);
        ASSERT_TRUE(browser.ran) << browser.how;
        // A script error or a refused load would leave a line on the browser's console, so there
        // must be none. front() is evaluated only if there is one.
        EXPECT_TRUE(browser.consoleLines.empty()) << browser.consoleLines.front();
        const Dom dom(browser.dom);
        // Counted before the loop, which looks only for the runs that the table lists and would
        // not notice a section too many.
        EXPECT_EQ(dom.Count("//section[" + Class("run") + "]"), row.runs.size());
        for (size_t i = 0; i < row.runs.size(); ++i) {
            ExpectRun(dom, "run-" + std::to_string(i + 1), row.runs[i]);
        }
        EXPECT_EQ(dom.Text("//section[@id='run-1']//dl/dd[1]"), row.shown);
        // Provenance: the tool, its version and when it began; the package by
        // sha256 and size; no path of a board that is gone.
        const std::string head = dom.Text("//header/p");
        EXPECT_TRUE(Contains(head, "inksim 0.1 (commit ") && Contains(head, "Z")) << head;
        // The digest of the demo's factory.img serves all three rows: the first run on each page
        // installs that package, and the hostile one is a copy of it under another name.
        const SubprocessResult sum =
            RunSubprocess({"sha256sum", SharedDemo("host").File("factory.img")});
        EXPECT_EQ(
            dom.Text("//section[@id='run-1']//dl/dt[.='Package sha256']/following-sibling::dd[1]"),
            "sha256 " + sum.output.substr(0, 64) + ", " +
                GroupedDigits(FileSize(SharedDemo("host").File("factory.img"))) + " bytes");
        EXPECT_FALSE(Contains(browser.dom, "/tmp/inksim-board.")) << "a removed board's path";
        // Only the page's own script, and nothing that loads from elsewhere.
        EXPECT_EQ(dom.Count("//script"), 1u);
        // The two counts are equal only if no src attribute holds anything but an embedded PNG; a
        // single picture loaded by its path would make the second larger.
        EXPECT_EQ(dom.Count("//*[starts-with(@src, 'data:image/png;base64,')]"),
                  dom.Count("//*[@src]"));
        // An href that starts with # stays within the page. Any other one, like the three elements
        // listed, would tie the page to something outside it.
        EXPECT_EQ(dom.Count("//link | //iframe | //object | //*[@href and not(starts-with("
                            "@href, '#'))]"),
                  0u);
    }
    // The picture is left in the test output folder, so a person can look at the layout, which the
    // checks of the DOM do not cover.
    const std::string screenshot = std::string(INKSIM_TEST_OUTPUT_DIR) + "/inksim-report.png";
    EXPECT_TRUE(inksim_test::Screenshot(SharedDemo("host").File("report.html"), screenshot,
                                        INKSIM_TEST_OUTPUT_DIR, 1200, 1400))
        << screenshot;
}

// Gives the Demo suite its two architectures. A value added here is passed to --arch as it stands,
// and SetUp looks for a missing build only for armhf.
INSTANTIATE_TEST_SUITE_P(Arch, Demo, ::testing::Values("host", "armhf"));

}  // namespace
}  // namespace inksim
