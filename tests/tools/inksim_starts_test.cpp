// Starts after reboots, the way the update environment makes them, and what
// a run records of each start: on a scripted reader.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/tools/ToolTestSupport.h"
#include "tools/inksim/Board.h"
#include "tools/inksim/Files.h"
#include "tools/inksim/Png.h"
#include "tools/inksim/Report.h"
#include "tools/inksim/Starts.h"

namespace inksim {
namespace {

// Checks when a reader is started again and what RunStarts records of each start, without running
// an updater. Ending and Cut build the endings for the StartAgain table and for the scripts.
// ScriptedReader plays a script back: it applies a start's writes to an image file and hands out
// frame files, so changes and pictures are measured on real files. TwoPasses holds three starts,
// and the reboot flag or the asked number of boots decides how many of them a run uses.
StartEnding Ending(bool rebooted, const char* flag) {
    StartEnding e;
    e.exitStatus = rebooted ? 0 : 1;
    e.rebooted = rebooted;
    e.rebootFlag = flag;
    e.ledLevel = "5";
    return e;
}

// A cut leaves no exit status and is not a reboot, so StartAgain has to look at powerCut to start
// such a run again.
StartEnding Cut(const char* flag) {
    StartEnding e = Ending(false, flag);
    e.exitStatus = -1;
    e.powerCut = true;
    return e;
}

TEST(StartAgain, FollowsTheRebootFlagOrTheAskedNumberOfBoots) {
    // With boots at 0 the reboot flag decides, up to the cap; any other number replaces the flag,
    // so a cleared flag still goes on at 2 of 3 starts and a set flag stops at 1 of 1. startsSoFar
    // includes the start that just ended. Without a reboot both ways stop, unless the power was
    // cut.
    const struct {
        const char* what;
        StartEnding ending;
        int startsSoFar;
        int boots;
        bool again;
        // False starts the updater at any power-up after a cut; true lets the flag decide. Rows
        // that leave it out get false.
        bool afterCutByFlag = false;
    } cases[] = {
        {"mid-update reboot", Ending(true, "1"), 1, 0, true},
        {"finished field update: reboot, flag cleared", Ending(true, "0"), 2, 0, false},
        {"no reboot (factory mode)", Ending(false, "0"), 1, 0, false},
        {"no reboot with the flag still set", Ending(false, "1"), 1, 0, false},
        {"flag policy stops at its cap", Ending(true, "1"), kFlagPolicyStartCap, 0, false},
        {"flag policy below its cap", Ending(true, "1"), kFlagPolicyStartCap - 1, 0, true},
        {"--boots 3 after the second reboot", Ending(true, "0"), 2, 3, true},
        {"--boots 3 after the third", Ending(true, "0"), 3, 3, false},
        {"--boots 1", Ending(true, "1"), 1, 1, false},
        {"--boots 5 and no reboot", Ending(false, "1"), 1, 5, false},
        {"power cut: every power-up starts it", Cut("0"), 1, 0, true, false},
        {"power cut, --after-cut flag, flag 0: the system boots", Cut("0"), 1, 0, false, true},
        {"power cut, --after-cut flag, flag 1", Cut("1"), 1, 0, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StartAgain(c.ending, c.startsSoFar, c.boots, c.afterCutByFlag), c.again)
            << c.what;
    }
}

// A reader that plays back scripted starts: bytes they write to the eMMC,
// how they end, and the frames the panel's driver keeps.
class ScriptedReader : public Backend {
  public:
    // A byte offset from the start of the whole image, and the bytes that replace what is there.
    // The image must already reach past the end of the write, or it would grow.
    struct Write {
        uint64_t at;
        std::string bytes;
    };
    struct Start {
        StartEnding ending;
        std::vector<Write> writes;
        int frames = 0;
    };

    ScriptedReader(const std::string& dir, std::vector<Start> script)
        : m_dir(dir), m_script(std::move(script)) {
        // Starts from a blank eMMC, so whatever a run finds changed comes from the script.
        WriteFile(Emmc().whole, std::string(kSectors * 512, '\0'));
    }

    static constexpr uint64_t kSectors = 65536;
    // One entry per start. Its length is also the number of the current start, which picks the
    // script entry and names the transcript.
    std::vector<std::vector<std::string>> argsSeen;

    const BackendCapabilities& Capabilities() const override { return NoCapabilities(); }
    std::string Describe() const override { return "scripted reader"; }
    // Records the arguments first, then plays the entry at size - 1. The image is read, patched
    // and written back, so a later start finds the bytes of the earlier ones. A run that starts
    // more often than the script allows gets std::out_of_range from at().
    StartResult RunStart(const std::vector<std::string>& args) override {
        argsSeen.push_back(args);
        const Start& start = m_script.at(argsSeen.size() - 1);
        std::string emmc = ReadFile(Emmc().whole);
        for (const auto& w : start.writes) emmc.replace(w.at, w.bytes.size(), w.bytes);
        WriteFile(Emmc().whole, emmc);
        StartResult result;
        result.ending = start.ending;
        result.transcript = "start " + std::to_string(argsSeen.size()) + "\n";
        result.refreshes = start.frames;
        for (int i = 0; i < start.frames; ++i) result.framePaths.push_back(WriteFrame(i));
        return result;
    }
    // Its first pixel is 0 while the frames count from 1, so the final picture cannot be mistaken
    // for a frame.
    fake_eink::Image Panel() const override { return PanelOf(0); }
    EmmcFiles Emmc() const override { return {m_dir + "/emmc", {}}; }
    uint64_t EmmcSectors() const override { return kSectors; }

    // A panel of 4 x 2 pixels whose first pixel tells the frames apart.
    static fake_eink::Image PanelOf(uint16_t first) {
        fake_eink::Image panel{4, 2, std::vector<uint16_t>(8, 0xFFFF)};
        panel.pixels[0] = first;
        return panel;
    }

  private:
    // The fake driver's frame file: a 40-byte header, then the panel.
    std::string WriteFrame(int index) {
        // The counter runs on over all starts: after two frames in the first start, the second
        // start's frames are 3, 4 and 5. The tests use it to tell which frame a PNG came from.
        const fake_eink::Image panel = PanelOf(static_cast<uint16_t>(++m_frames));
        // Ten 32-bit values make the 40 bytes. 1, 0, 2, 1 is the refreshed rectangle and 4, 2 the
        // panel's size, which must agree with PanelOf and with the rectangle the frame test
        // expects.
        const uint32_t header[10] = {0x4B4E4945u, 40, 260, 1, 0, 2, 1, 4, 2, 16};
        std::string bytes(reinterpret_cast<const char*>(header), sizeof header);
        bytes.append(reinterpret_cast<const char*>(panel.pixels.data()), panel.pixels.size() * 2);
        const std::string path =
            m_dir + "/frame-" + std::to_string(m_frames) + "-" + std::to_string(index);
        WriteFile(path, bytes);
        return path;
    }

    std::string m_dir;
    std::vector<Start> m_script;
    int m_frames = 0;
};

// Writes the name and then the version in the machine's byte order, and leaves the rest zero.
// Against a blank image version 2 changes five bytes: four letters and the single non-zero byte of
// the number.
std::string VersionRecord(int32_t bootVersion) {
    std::string record(64, '\0');
    memcpy(&record[0], "boot", 4);
    memcpy(&record[4], &bootVersion, 4);
    return record;
}

// Sector 65536 - 2053 = 63483, which is byte 32503296 of the image.
constexpr uint64_t kVersionRecordAt = (ScriptedReader::kSectors - 2053) * 512;
constexpr uint64_t kBootAt = (ScriptedReader::kSectors - 562) * 512;

class Run : public ::testing::Test {
  protected:
    // An empty frames folder asks for no PNGs. The outline is on in any case, which lets the frame
    // test check that the final picture goes without it.
    RunSettings Settings(int boots, bool frames) {
        RunSettings s;
        s.title = "field update";
        s.args = {"0", "/mnt/updatesd/update.img"};
        s.boots = boots;
        s.framesDir = frames ? m_dir / "frames" : "";
        s.outline = true;
        s.scratchDir = m_dir / "scratch";
        return s;
    }
    inkflash::test::TempDir m_dir;
    // The mid-update reboot, then the second pass and the closing reboot.
    std::vector<ScriptedReader::Start> TwoPasses() {
        // The third start is played only when three boots are asked for: the flag is already "0"
        // after the second, so a run that follows the flag ends there.
        return {{Ending(true, "1"), {{kBootAt, "BOOT"}, {kVersionRecordAt, VersionRecord(2)}}, 2},
                {Ending(true, "0"), {{0, "\x55"}}, 3},
                {Ending(true, "0"), {{kBootAt, "more"}}, 1}};
    }
};

TEST_F(Run, StartsAgainWithTheSameArgumentsUntilTheFlagIsCleared) {
    ScriptedReader reader(m_dir.Path(), TwoPasses());
    const RunRecord run = RunStarts(reader, Settings(0, false), nullptr);
    ASSERT_EQ(run.starts.size(), 2u);
    EXPECT_EQ(reader.argsSeen,
              (std::vector<std::vector<std::string>>(2, {"0", "/mnt/updatesd/update.img"})));
    // The image is blank before the run; the record written by the first start is what makes the
    // block readable afterwards.
    EXPECT_FALSE(run.before.block.hasInfo);
    EXPECT_TRUE(run.after.block.hasInfo);
    EXPECT_EQ(run.after.block.versions[0], 2);
}

TEST_F(Run, EachStartOwnsTheChangesItMade) {
    ScriptedReader reader(m_dir.Path(), TwoPasses());
    const RunRecord run = RunStarts(reader, Settings(3, false), nullptr);
    ASSERT_EQ(run.starts.size(), 3u);
    auto names = [](const StartRecord& s) {
        std::vector<std::pair<std::string, uint64_t>> changed;
        for (const auto& c : s.changes) changed.emplace_back(c.place.name, c.changedBytes);
        return changed;
    };
    using Changes = std::vector<std::pair<std::string, uint64_t>>;
    // Each start is compared with the state the one before it left. Compared with the beginning of
    // the run, the second start would list the boot bytes again. The order is that of the places
    // on the eMMC, not of the writes.
    EXPECT_EQ(names(run.starts[0]), (Changes{{"version record", 5}, {"boot", 4}}));
    EXPECT_EQ(names(run.starts[1]), (Changes{{"partition table", 1}}));
    // "more" differs from "BOOT" in all four letters, so the rewrite counts 4.
    EXPECT_EQ(names(run.starts[2]), (Changes{{"boot", 4}}));
}

TEST_F(Run, FramesBecomePngsNamedByStartAndAFinalOne) {
    ScriptedReader reader(m_dir.Path(), TwoPasses());
    const RunRecord run = RunStarts(reader, Settings(0, true), nullptr);
    ASSERT_EQ(run.starts.size(), 2u);
    // Numbers begin again at 001 for each start, and the start's number in the name keeps the
    // files apart.
    EXPECT_EQ(run.starts[0].pngs, (std::vector<std::string>{m_dir / "frames/start1-001.png",
                                                            m_dir / "frames/start1-002.png"}));
    ASSERT_EQ(run.starts[1].pngs.size(), 3u);
    EXPECT_EQ(run.starts[1].pngs[2], m_dir / "frames/start2-003.png");
    // The fifth frame of the run, with its refreshed rectangle (1, 0, 2 x 1) outlined.
    const RgbImage fifth = ReadPng(run.starts[1].pngs[2]);
    EXPECT_EQ(fifth.bytes, ToRgb(ScriptedReader::PanelOf(5), Rect{1, 0, 2, 1}).bytes);
    EXPECT_EQ(run.finalPng, m_dir / "frames/final.png");
    // Compared with a picture made without a rectangle: the final PNG carries no outline.
    EXPECT_EQ(ReadPng(run.finalPng).bytes, ToRgb(reader.Panel()).bytes);
}

TEST_F(Run, TheReportSaysHowEachStartEndedAndWhatChanged) {
    ScriptedReader reader(m_dir.Path(), TwoPasses());
    const std::string report = FormatReport(RunStarts(reader, Settings(0, false), nullptr));
    // A change in the report's wording has to be carried into this golden text.
    EXPECT_TRUE(inkflash::test::MatchesToolGolden("inksim-report-field-update.txt", report, m_dir));
}

TEST(StartEndingText, SaysExitRebootLedAndFlag) {
    // An empty LED level or flag means that none was read, and the text says "(none)" for it.
    StartEnding killed = Ending(false, "");
    killed.signalled = true;
    killed.signal = 9;
    killed.ledLevel = "";
    StartEnding late = Ending(false, "1");
    // Both marks are set, and the time limit is named rather than the signal.
    late.timedOut = true;
    late.signalled = true;
    const struct {
        StartEnding ending;
        const char* text;
    } cases[] = {
        {Ending(true, "1"), "exit 0, reboot, LED 5, reboot flag 1"},
        {Ending(false, "0"), "exit 1, no reboot, LED 5, reboot flag 0"},
        {killed, "killed by signal 9, no reboot, LED (none), reboot flag (none)"},
        {late, "killed at the time limit, no reboot, LED 5, reboot flag 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatEnding(c.ending), c.text);
}

}  // namespace
}  // namespace inksim
