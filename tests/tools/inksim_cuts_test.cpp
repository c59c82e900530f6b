// inksim cuts end to end on the device sandbox: a cut at every device write
// and flush of a small field update and of a factory install, each run
// compared with the uncut one; and the same campaign against an updater built
// without the flush that ends each image, which it must catch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "tests/common/PackageBuilder.h"
#include "tests/support/JsonSchema.h"
#include "tests/support/ToolOutput.h"
#include "tests/tools/HeadlessBrowser.h"
#include "tests/tools/PageDom.h"
#include "tests/tools/ToolTestSupport.h"
#include "tests/tools/inksim_demo_checks.h"
#include "tools/inksim/Files.h"
#include "tools/inksim/Subprocess.h"
#include "tools/inksim/Toolchain.h"

namespace inksim {
namespace {

using inkflash::ModuleKind;
using K = ModuleKind;

using inkflash::test::Section;

// Bytes that differ per kind, version and position.
void WriteNoisyPackage(const std::string& path, const std::vector<Section>& sections) {
    inkflash::test::WritePackageFile(path, sections, [](const Section& s) {
        return inkflash::test::Noise(static_cast<size_t>(s.size),
                                     static_cast<unsigned>(s.kind) * 16 + s.version);
    });
}

SubprocessResult Inksim(std::vector<std::string> args) {
    args.insert(args.begin(), INKSIM_BINARY);
    SubprocessOptions options;
    options.timeoutSeconds = 900;
    return RunSubprocess(args, options);
}

// `inksim ARGS | head -1` at its worst for inksim: the reader of its output
// is gone before the first write. The exit status; standard error in errFile.
int InksimIntoClosedPipe(const std::vector<std::string>& args, const std::string& errFile) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    close(fds[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char*> argv{const_cast<char*>(INKSIM_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Version 1 of six kinds, installed on a blank eMMC; version 2 of three of
// them with new bytes, the boot image among them (a mid-update reboot).
const std::vector<Section> kFactory = {{K::Boot, 1, 1000},     {K::HardInfo, 1, 700},
                                       {K::RecKernel, 1, 600}, {K::Kernel, 1, 1500},
                                       {K::Logo, 1, 513},      {K::FileSystem, 1, 300000}};
const std::vector<Section> kField = {
    {K::Boot, 2, 1000}, {K::Kernel, 2, 1500}, {K::FileSystem, 2, 300000}};
// Images that share the version record's node: a missing image flush shows
// only when the record reaches the medium before the image.
const std::vector<Section> kBootAndKernel = {{K::Boot, 2, 1000}, {K::Kernel, 2, 1500}};

// The packages and the eMMC after the factory install, once for all tests.
struct Fixture {
    inkflash::test::TempDir dir;
    std::string factory = dir / "factory.img", field = dir / "field.img",
                bootAndKernel = dir / "boot-and-kernel.img", installed = dir / "installed.img";
    SubprocessResult install;
    Fixture() {
        WriteNoisyPackage(factory, kFactory);
        WriteNoisyPackage(field, kField);
        WriteNoisyPackage(bootAndKernel, kBootAndKernel);
        install = Inksim(
            {"run", "--factory", "--package", factory, "--emmc", installed, "--emmc-size", "32M"});
    }
};

const Fixture& Shared() {
    static const std::unique_ptr<Fixture> fixture = std::make_unique<Fixture>();
    return *fixture;
}

struct Row {
    const char* name;
    bool factory;
    const char* updater;              // a build with a fault; null: the real updater
    const char* finding;              // what the campaign must report; null: clean
    bool bootAndKernel = false;       // that package in place of the field one
    const char* afterCut = nullptr;   // --after-cut
    const char* maxStates = nullptr;  // --depth 2 with this --max-states
    const char* arch = nullptr;       // --arch; the armhf build under qemu-arm
    const char* cutBy = nullptr;      // a program some cut must fall in (" by dd")
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

const Row kRows[] = {
    {"field_update", false, nullptr, nullptr},
    {"factory_install", true, nullptr, nullptr},
    // The record, flushed, names the file system image that the cut took.
    {"field_update_without_image_flush", false, UPDATER_WITHOUT_IMAGE_FLUSH,
     "names fs 2, whose image is"},
    // The record reaches the medium alone, before the kernel image on the same node.
    {"boot_and_kernel_without_image_flush", false, UPDATER_WITHOUT_IMAGE_FLUSH,
     "right after the cut: the version record names kn 2, whose image is", true},
    // A recovery that trusts a kernel image by its first and last chunks:
    // only a state with a middle chunk lost and the last one persisted shows it.
    {"kernel_trusted_by_its_first_and_last_chunk", false, UPDATER_SHORTCUT,
     "the eMMC differs from the uncut run's", true},
    // Every run stops after the first pass, the uncut one too.
    {"field_update_without_reboot_flag", false, UPDATER_WITHOUT_REBOOT_FLAG,
     "the run ended short of the package: the version record does not name kn 2"},
    // Writes the power model cannot journal are refused and reported.
    {"pwritev_of_the_emmc", false, PWRITEV_WRITER,
     "unmodelled write by pwritev_writer: pwritev on /dev/mmcblk0, refused"},
    {"zeroout_of_the_emmc", false, ZEROOUT_WRITER,
     "unmodelled write by zeroout_writer: ioctl BLKZEROOUT on /dev/mmcblk0, refused"},
    // A write no preload sees: the journal applied to the starting eMMC is
    // not the uncut run's end.
    {"raw_system_call_write_of_the_emmc", false, RAW_WRITER,
     "unmodelled write: the starting eMMC with every journalled write applied differs"},
    // A platform that boots its system when the flag is 0: a cut in either
    // pass leaves the update half done for good.
    {"field_update_after_cut_by_flag", false, nullptr,
     "the run ended short of the package: the version record does not name", false, "flag"},
    // A second cut during the first recovery start of every state.
    {"field_update_cut_again_during_recovery", false, nullptr, nullptr, false, nullptr, "30"},
    {"field_update_armhf", false, nullptr, nullptr, false, nullptr, nullptr, "armhf"},
    // A factory install takes no mid-update reboot: that build is the real one there.
    {"factory_install_without_reboot_flag", true, UPDATER_WITHOUT_REBOOT_FLAG, nullptr},
    // Writes known by what the descriptor is, not by the path it was opened with.
    {"duplicated_descriptor_without_image_flush", false, UPDATER_DUPLICATED_WITHOUT_IMAGE_FLUSH,
     "names fs 2, whose image is"},
    {"field_update_through_stdio", false, UPDATER_THROUGH_STDIO, nullptr},
    {"dd_before_the_field_update", false, DD_THEN_UPDATER, nullptr, false, nullptr, nullptr,
     nullptr, " by dd)"},
    // The reboot ends the start: a flag set after it is never set.
    {"field_update_reboot_flag_after_reboot", false, UPDATER_REBOOT_FLAG_AFTER_REBOOT,
     "the run ended short of the package: the version record does not name kn 2"},
};

bool AnyCut(const nlohmann::json& cuts, const std::function<bool(const nlohmann::json&)>& test) {
    return std::any_of(cuts.begin(), cuts.end(), test);
}

bool Mentions(const nlohmann::json& cut, const std::string& key, const std::string& part) {
    return cut.contains(key) && cut[key].dump().find(part) != std::string::npos;
}

// The board and the frames of each cut that violates (and of the uncut run
// when it does), under the cut's name, its loop device given back; nothing
// of a clean cut.
void ExpectKeptForViolatingCutsOnly(const nlohmann::json& report, const std::string& boards,
                                    const std::string& frames) {
    std::vector<std::string> violating, withFrames;
    // Crash states replayed: each recovery is kept under its state's label.
    std::vector<std::pair<std::string, nlohmann::json>> runs;
    if (report.value("replayed", false)) {
        for (const auto& state : report["distinctStates"]) {
            // A recovery taken from another one has no board to keep.
            if (!state["recovery"].value("memoised", false)) {
                runs.push_back({state["state"], state["recovery"]});
            }
        }
    } else {
        for (const auto& cut : report["cuts"]) runs.push_back({cut["cut"], cut});
    }
    runs.push_back({"uncut", report["uncut"]});
    for (auto& [name, cut] : runs) {
        if (cut["violations"].empty()) {
            EXPECT_FALSE(cut.contains("keptBoard")) << cut.dump();
            continue;
        }
        std::replace(name.begin(), name.end(), ' ', '-');
        violating.push_back(name);
        EXPECT_EQ(cut.value("keptBoard", ""), boards + "/" + name);
        EXPECT_TRUE(Resolves(boards + "/" + name + "/dev/mmcblk0")) << name;
        EXPECT_FALSE(Resolves(boards + "/" + name + "/conf/loop-device")) << name;
        // A crash state the updater never started on (--after-cut flag) shows no frame.
        if (cut["starts"] == 0) {
            EXPECT_FALSE(cut.contains("keptFrames")) << name;
            continue;
        }
        withFrames.push_back(name);
        EXPECT_EQ(cut.value("keptFrames", ""), frames + "/" + name);
        EXPECT_TRUE(Resolves(frames + "/" + name + "/final.png")) << name;
    }
    ASSERT_FALSE(violating.empty());
    std::sort(violating.begin(), violating.end());
    std::sort(withFrames.begin(), withFrames.end());
    EXPECT_EQ(FolderEntries(boards), violating);
    EXPECT_EQ(FolderEntries(frames), withFrames);
}

class CutsCampaign : public ::testing::TestWithParam<Row> {};

TEST_P(CutsCampaign, ACutAtEveryWrite) {
    const Row& row = GetParam();
    if (row.arch != nullptr) {
        const Toolchain armhf = Toolchain::Defaults(Arch::Armhf);
        if (access(armhf.updater.c_str(), X_OK) != 0) {
            GTEST_SKIP() << "no armhf build at " << armhf.updater;
        }
    }
    const Fixture& f = Shared();
    ASSERT_EQ(f.install.exitStatus, 0) << f.install.output;
    inkflash::test::TempDir dir;
    std::vector<std::string> args{"cuts",        "--json", "--jobs",  "4",
                                  "--emmc-size", "32M",    "--junit", dir / "cuts.xml"};
    if (row.factory) {
        args.insert(args.end(), {"--factory", "--package", f.factory, "--emmc", dir / "blank.img"});
    } else {
        args.insert(args.end(), {"--package", row.bootAndKernel ? f.bootAndKernel : f.field,
                                 "--emmc", f.installed});
    }
    if (row.updater != nullptr) args.insert(args.end(), {"--updater", row.updater});
    if (row.arch != nullptr) args.insert(args.end(), {"--arch", row.arch});
    if (row.afterCut != nullptr) args.insert(args.end(), {"--after-cut", row.afterCut});
    if (row.maxStates != nullptr) {
        args.insert(args.end(), {"--depth", "2", "--max-states", row.maxStates});
    }
    if (!row.factory) {
        // Kept for a cut that violates, and for no other.
        args.insert(args.end(), {"--keep-board", "--board-dir", dir / "boards", "--frames",
                                 dir / "frames", "--outline"});
    }
    const SubprocessResult run = Inksim(args);
    const bool clean = row.finding == nullptr;
    ASSERT_EQ(run.exitStatus, clean ? 0 : 1) << run.Describe() << run.output;
    const nlohmann::json report = nlohmann::json::parse(run.output.substr(run.output.find('{')));
    const nlohmann::json& cuts = report["cuts"];
    ASSERT_GT(report["uncut"]["powerEvents"].get<int>(), 0);
    EXPECT_EQ(cuts.size(), report["uncut"]["powerEvents"].get<size_t>());
    EXPECT_EQ(report["clean"], clean);
    // The factory mode as inkpkg plan has it: one name, one type.
    EXPECT_EQ(report.value("factoryMode", nlohmann::json()), row.factory ? 1 : 0)
        << report.dump().substr(0, 400);
    // A JUnit case for the uncut run and one per cut, in the common schema.
    const SubprocessResult schema =
        RunSubprocess({"xmllint", "--noout", "--schema", JUNIT_XSD, dir / "cuts.xml"});
    EXPECT_EQ(schema.exitStatus, 0) << schema.output;
    const std::string junit = inkflash::test::ReadFile(dir / "cuts.xml");
    EXPECT_NE(junit.find(" tests=\"" + std::to_string(cuts.size() + 1) + "\""), std::string::npos)
        << junit.substr(0, 400);
    EXPECT_NE(junit.find("<property name=\"factoryMode\" value=\"" +
                         std::string(row.factory ? "1" : "0") + "\"/>"),
              std::string::npos)
        << junit.substr(0, 2000);
    if (row.cutBy != nullptr) {
        EXPECT_TRUE(AnyCut(cuts, [&](const nlohmann::json& c) {
            return Mentions(c, "what", row.cutBy);
        })) << row.cutBy;
    }
    for (const auto& cut : cuts) {
        EXPECT_TRUE(cut["happened"]) << cut.dump();
        if (row.afterCut == nullptr) {
            EXPECT_GE(cut["startsToRecover"].get<int>(), 1) << cut.dump();
        }
    }
    if (row.afterCut != nullptr) {
        // No device write of this update comes with the flag at 1: after any
        // cut the reader boots its system on what the cut left.
        for (const auto& cut : cuts) EXPECT_EQ(cut["startsToRecover"], 0) << cut.dump();
    }
    if (!clean) {
        EXPECT_TRUE(
            Mentions(report["uncut"], "violations", row.finding) ||
            AnyCut(cuts,
                   [&](const nlohmann::json& c) { return Mentions(c, "violations", row.finding); }))
            << report.dump(1);
        ExpectKeptForViolatingCutsOnly(report, dir / "boards", dir / "frames");
        return;
    }
    for (const auto& cut : cuts) {
        EXPECT_TRUE(cut["endAsUncut"]) << cut.dump();
        EXPECT_TRUE(cut["violations"].empty()) << cut.dump();
        EXPECT_FALSE(cut.contains("keptBoard") || cut.contains("keptFrames")) << cut.dump();
    }
    if (!row.factory) {
        EXPECT_EQ(FolderEntries(dir / "boards"), std::vector<std::string>{});
        EXPECT_EQ(FolderEntries(dir / "frames"), std::vector<std::string>{});
    }
    if (row.maxStates != nullptr) {
        EXPECT_EQ(report["statesDuringRecovery"].size(), std::stoul(row.maxStates));
        EXPECT_TRUE(report["maxStatesReached"]);
        for (const auto& state : report["statesDuringRecovery"]) {
            EXPECT_TRUE(state["recovery"]["violations"].empty()) << state.dump();
            EXPECT_TRUE(state["recovery"]["endAsUncut"]) << state.dump();
        }
    }
    // Bounded crash states: more than one per cut, each distinct one recovered once.
    EXPECT_EQ(report["states"], "bounded");
    EXPECT_GT(report["crashStateCount"].get<size_t>(), cuts.size());
    EXPECT_LE(report["distinctStateCount"], report["crashStateCount"]);
    EXPECT_EQ(report["recoveries"].get<size_t>() + report["memoised"].get<size_t>(),
              report["distinctStateCount"].get<size_t>() + report["statesDuringRecovery"].size());
    EXPECT_EQ(report["distinctStates"].size(), report["distinctStateCount"].get<size_t>());
    // The cache model loses every write since the last flush, and a flush
    // ends each image: right after a cut an image is whole or untouched.
    for (const char* state : {"whole", "untouched"}) {
        EXPECT_TRUE(AnyCut(cuts, [&](const nlohmann::json& c) {
            return Mentions(c, "imagesAfterCut", state);
        })) << state;
    }
    if (row.factory) {
        // Cuts during partitioning and formatting, not only during the images.
        for (const char* program : {"by sfdisk", "by mkdosfs", "by updater"}) {
            EXPECT_TRUE(AnyCut(cuts, [&](const nlohmann::json& c) {
                return Mentions(c, "what", program);
            })) << program;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sandbox, CutsCampaign, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

nlohmann::json CampaignReport(const std::vector<std::string>& extra, bool factory,
                              bool clean = true) {
    const Fixture& f = Shared();
    inkflash::test::TempDir dir;
    std::vector<std::string> args{"cuts", "--json", "--jobs", "4", "--emmc-size", "32M"};
    if (factory) {
        args.insert(args.end(), {"--factory", "--package", f.factory, "--emmc", dir / "blank.img"});
    } else {
        args.insert(args.end(), {"--package", f.field, "--emmc", f.installed});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    const SubprocessResult run = Inksim(args);
    EXPECT_EQ(run.exitStatus, clean ? 0 : 1) << run.Describe() << run.output;
    const size_t json = run.output.find('{');
    if (json == std::string::npos) return nlohmann::json();
    EXPECT_EQ(inkflash::test::JsonSchemaErrors(run.output.substr(json), "inksim-cuts"), "");
    return nlohmann::json::parse(run.output.substr(json));
}

class ReplayedStates : public ::testing::TestWithParam<bool> {};

// The states built from the uncut run's record are those the cut runs leave,
// hash for hash, and recover the same way.
TEST_P(ReplayedStates, AreThoseOfCutRuns) {
    ASSERT_EQ(Shared().install.exitStatus, 0) << Shared().install.output;
    const nlohmann::json replayed = CampaignReport({"--states", "lost"}, GetParam());
    const nlohmann::json rerun = CampaignReport({"--states", "lost", "--rerun"}, GetParam());
    ASSERT_TRUE(replayed.contains("cuts") && rerun.contains("cuts"));
    EXPECT_TRUE(replayed["replayed"]);
    EXPECT_FALSE(rerun["replayed"]);
    ASSERT_EQ(replayed["cuts"].size(), rerun["cuts"].size());
    for (size_t i = 0; i < rerun["cuts"].size(); ++i) {
        const nlohmann::json& a = replayed["cuts"][i];
        const nlohmann::json& b = rerun["cuts"][i];
        ASSERT_TRUE(a.contains("stateHash")) << a.dump();
        EXPECT_EQ(a["stateHash"], b["stateHash"]) << a["cut"];
        for (const char* key :
             {"cut", "start", "what", "writesLost", "recordAfterCut", "imagesAfterCut",
              "startsToRecover", "finished", "endAsUncut", "violations"}) {
            EXPECT_EQ(a[key], b[key]) << a["cut"] << " " << key;
        }
    }
    EXPECT_LE(replayed["distinctStateCount"].get<size_t>(), replayed["cuts"].size());
}

INSTANTIATE_TEST_SUITE_P(Sandbox, ReplayedStates, ::testing::Values(false, true),
                         [](const auto& info) {
                             return std::string(info.param ? "factory_install" : "field_update");
                         });

struct MemoRow {
    const char* name;
    bool factory;
    std::vector<std::string> extra;
    bool violates;  // the build breaks a promise: some states have findings
};

class MemoisedRecoveries : public ::testing::TestWithParam<MemoRow> {};

// A recovery taken from one already run ends, state by state, as the
// recovery run for real would: on clean builds and on one that violates
// (whose starts end with writes that the reboot loses).
TEST_P(MemoisedRecoveries, EndAsRecoveriesRunForReal) {
    const MemoRow& row = GetParam();
    ASSERT_EQ(Shared().install.exitStatus, 0) << Shared().install.output;
    std::vector<std::string> noMemo = row.extra;
    noMemo.push_back("--no-memo");
    const nlohmann::json memoised = CampaignReport(row.extra, row.factory, !row.violates);
    const nlohmann::json real = CampaignReport(noMemo, row.factory, !row.violates);
    ASSERT_TRUE(memoised.contains("distinctStates") && real.contains("distinctStates"));
    if (!row.violates) {
        EXPECT_GT(memoised["memoised"].get<int>(), 0);
    }
    EXPECT_EQ(real["memoised"], 0);
    EXPECT_EQ(real["recoveries"], real["distinctStateCount"]);
    ASSERT_EQ(memoised["distinctStates"].size(), real["distinctStates"].size());
    size_t withFindings = 0;
    for (size_t i = 0; i < real["distinctStates"].size(); ++i) {
        const nlohmann::json& a = memoised["distinctStates"][i];
        const nlohmann::json& b = real["distinctStates"][i];
        EXPECT_EQ(a["hash"], b["hash"]) << a["state"];
        for (const char* key : {"recordAfterCut", "imagesAfterCut", "startsToRecover", "finished",
                                "endAsUncut", "violations"}) {
            EXPECT_EQ(a["recovery"][key], b["recovery"][key]) << a["state"] << " " << key;
        }
        withFindings += b["recovery"]["violations"].empty() ? 0 : 1;
    }
    EXPECT_EQ(withFindings > 0, row.violates) << withFindings;
}

const MemoRow kMemoRows[] = {
    {"field_update", false, {}, false},
    {"factory_install", true, {}, false},
    {"field_update_without_image_flush", false, {"--updater", UPDATER_WITHOUT_IMAGE_FLUSH}, true},
};

INSTANTIATE_TEST_SUITE_P(Sandbox, MemoisedRecoveries, ::testing::ValuesIn(kMemoRows),
                         [](const auto& info) { return std::string(info.param.name); });

// An --emmc that names no file is refused unless a blank eMMC is asked for
// with --emmc-size; the uncut run's verdict is inksim run's on the same
// inputs (a field update on a blank eMMC does not finish).
TEST(CutsInputs, NoSilentBlankStartAndTheUncutRunJudgedAsRunJudgesIt) {
    const Fixture& f = Shared();
    inkflash::test::TempDir dir;
    const std::string missing = dir / "no-such.img";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string says;
    } rows[] = {
        {{"cuts", "--package", f.field, "--emmc", missing},
         2,
         "inksim: --emmc: '" + missing + "' does not exist; give --emmc-size SIZE as well"},
        {{"cuts", "--package", f.field, "--emmc", missing, "--emmc-size", "32M"},
         1,
         "VIOLATION in the uncut run: the uncut run did not finish: "},
    };
    for (const auto& row : rows) {
        const SubprocessResult run = Inksim(row.args);
        EXPECT_EQ(run.exitStatus, row.status) << row.says << "\n" << run.output;
        EXPECT_NE(run.output.find(row.says), std::string::npos) << row.says << "\n" << run.output;
    }
}

// Asked to stop while it builds the crash states of a kernel written in
// 8,192 chunks, a campaign ends within a second: exit 130, no report, its
// temporary folders and boards gone.
TEST(CutsStop, WithinASecondWhileTheStatesAreBuilt) {
    ASSERT_EQ(Shared().install.exitStatus, 0) << Shared().install.output;
    inkflash::test::TempDir dir;
    const std::string tmp = dir / "tmp", package = dir / "kernel.img";
    MakeFolders(tmp);
    WriteNoisyPackage(package, {{K::Kernel, 2, 4 * 1024 * 1024}});
    const char* script =
        "TMPDIR=$1 \"$2\" cuts --json --package \"$3\" --emmc \"$4\" >\"$5\" 2>\"$6\" &\n"
        "pid=$!\n"
        "for i in $(seq 6000); do grep -q 'building the crash states' \"$6\" && break; sleep 0.02; "
        "done\n"
        "kill -INT $pid; start=$(date +%s.%N); wait $pid; status=$?; end=$(date +%s.%N)\n"
        "echo \"$status $(awk -v a=\"$start\" -v b=\"$end\" 'BEGIN { print b - a }')\"\n";
    SubprocessOptions options;
    options.timeoutSeconds = 900;
    const SubprocessResult run =
        RunSubprocess({"bash", "-c", script, "bash", tmp, INKSIM_BINARY, package,
                       Shared().installed, dir / "out", dir / "err"},
                      options);
    const std::string err = inkflash::test::ReadFile(dir / "err");
    ASSERT_NE(err.find("building the crash states"), std::string::npos) << err;
    int status = -1;
    double seconds = 99;
    ASSERT_EQ(std::sscanf(run.output.c_str(), "%d %lf", &status, &seconds), 2) << run.output;
    EXPECT_EQ(status, 130) << err;
    EXPECT_LT(seconds, 1.0) << err;
    EXPECT_EQ(inkflash::test::ReadFile(dir / "out"), "") << "no half report";
    EXPECT_EQ(FolderEntries(tmp), std::vector<std::string>{}) << err;
}

// inksim with standard output into `out` and standard error into `err`.
SubprocessResult InksimInto(const std::vector<std::string>& args, const std::string& out,
                            const std::string& err) {
    std::vector<std::string> command{
        "bash",       "-c", "out=$1 err=$2; shift 2; exec \"$@\" >\"$out\" 2>\"$err\"",
        "bash",       out,  err,
        INKSIM_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    SubprocessOptions options;
    options.timeoutSeconds = 900;
    return RunSubprocess(command, options);
}

using inksim_test::Class;

// The campaign's page, as the browser built it: the violating state's
// section, linked from the axis, with the line that replays it.
void ExpectStateShown(const std::string& page, const std::string& label,
                      const std::string& replay) {
    if (inksim_test::ChromiumProgram().empty()) {
        std::cout << "no chromium: the campaign's page is not opened in a browser\n";
        return;
    }
    const inksim_test::BrowserPage browser =
        inksim_test::OpenInBrowser(page, INKSIM_TEST_OUTPUT_DIR);
    ASSERT_TRUE(browser.ran) << browser.how;
    EXPECT_TRUE(browser.consoleLines.empty()) << browser.consoleLines.front();
    const inksim_test::Dom dom(browser.dom);
    std::string id;
    for (const auto& section : dom.Texts("//section[" + Class("crash-state") + "]/@id")) {
        if (dom.Text("//section[@id='" + section + "']/h3") == "Crash state " + label) id = section;
    }
    ASSERT_FALSE(id.empty()) << label << " has no section";
    EXPECT_EQ(dom.Text("//section[@id='" + id + "']//code[" + Class("replay") + "]"), replay);
    EXPECT_GE(dom.Count("//div[" + Class("axis") + "]/a[" + Class("violation") + " and @href='#" +
                        id + "']"),
              1u);
    EXPECT_EQ(dom.Count("//ul[" + Class("violations") + "]/li/a[@href='#" + id + "']"), 1u);
    EXPECT_TRUE(
        inksim_test::Screenshot(page, std::string(INKSIM_TEST_OUTPUT_DIR) + "/inksim-campaign.png",
                                INKSIM_TEST_OUTPUT_DIR, 1200, 1400));
}

// A violating crash state is named in the report and on the page, and
// --replay, as the page writes it, writes its eMMC: the record there names
// the kernel whose image is not, and inksim run starts from that image as
// from any other.
TEST(CrashStateReplay, WritesTheStateANamedViolationCameFrom) {
    const Fixture& f = Shared();
    ASSERT_EQ(f.install.exitStatus, 0) << f.install.output;
    inkflash::test::TempDir dir;
    const std::vector<std::string> campaign{"cuts",
                                            "--package",
                                            f.bootAndKernel,
                                            "--emmc",
                                            f.installed,
                                            "--updater",
                                            UPDATER_WITHOUT_IMAGE_FLUSH};
    std::vector<std::string> json = campaign;
    json.insert(json.end(),
                {"--json", "--jobs", "4", "--states", "bounded", "--html", dir / "cuts.html"});
    const SubprocessResult run = InksimInto(json, dir / "cuts.json", dir / "cuts.err");
    ASSERT_EQ(run.exitStatus, 1) << inkflash::test::ReadFile(dir / "cuts.err");
    const nlohmann::json report =
        nlohmann::json::parse(inkflash::test::ReadFile(dir / "cuts.json"));
    std::string label;
    for (const auto& state : report["distinctStates"]) {
        if (Mentions(state["recovery"], "violations",
                     "right after the cut: the version record "
                     "names kn 2")) {
            label = state["state"];
            break;
        }
    }
    ASSERT_FALSE(label.empty()) << report.dump(1);
    std::vector<std::string> replay = campaign;
    replay.insert(replay.end(), {"--states", "bounded", "--replay", label, "--emmc-out"});
    std::string line = "inksim";
    for (const auto& word : replay) line += " " + word;
    ExpectStateShown(dir / "cuts.html", label, line + " IMAGE");
    replay.push_back(dir / "state.img");
    const SubprocessResult written = Inksim(replay);
    ASSERT_EQ(written.exitStatus, 0) << written.output;
    EXPECT_NE(written.output.find("wrote " + (dir / "state.img") + ": crash state " + label),
              std::string::npos)
        << written.output;
    const SubprocessResult info =
        Inksim({"run", "--package", f.bootAndKernel, "--emmc", dir / "state.img", "--updater",
                UPDATER_WITHOUT_IMAGE_FLUSH, "--json"});
    const nlohmann::json started = nlohmann::json::parse(info.output.substr(info.output.find('{')));
    EXPECT_EQ(started["runs"][0]["versionsBefore"]["versions"]["kn"], 2) << info.output;
}

std::vector<std::string> CutNames(const nlohmann::json& report) {
    std::vector<std::string> names;
    for (const auto& cut : report["cuts"]) names.push_back(cut["cut"]);
    return names;
}

// Per cut, the hashes of the crash states it leads to.
std::vector<std::vector<std::string>> HashesOfCuts(const nlohmann::json& report) {
    std::map<std::string, std::string> hashOf;
    for (const auto& state : report["distinctStates"]) hashOf[state["state"]] = state["hash"];
    std::vector<std::vector<std::string>> hashes;
    for (const auto& cut : report["cuts"]) {
        hashes.emplace_back();
        for (const auto& state : cut.value("crashStates", nlohmann::json::array())) {
            hashes.back().push_back(hashOf.count(state["state"]) > 0 ? hashOf[state["state"]]
                                                                     : "no such state");
        }
    }
    return hashes;
}

// Two CI jobs each run a share of the cuts; cuts-merge joins their reports
// into the campaign that one machine would have run.
TEST(CutsShards, TwoSharesMergeIntoTheWholeCampaign) {
    const Fixture& f = Shared();
    ASSERT_EQ(f.install.exitStatus, 0) << f.install.output;
    inkflash::test::TempDir dir;
    const std::vector<std::string> campaign{"cuts",      "--json", "--jobs", "4",
                                            "--package", f.field,  "--emmc", f.installed};
    auto withShard = [&](const char* shard) {
        std::vector<std::string> args = campaign;
        args.insert(args.end(), {"--shard", shard});
        return args;
    };
    ASSERT_EQ(InksimInto(campaign, dir / "whole.json", dir / "whole.err").exitStatus, 0)
        << inkflash::test::ReadFile(dir / "whole.err");
    ASSERT_EQ(InksimInto(withShard("1/2"), dir / "a.json", dir / "a.err").exitStatus, 0)
        << inkflash::test::ReadFile(dir / "a.err");
    ASSERT_EQ(InksimInto(withShard("2/2"), dir / "b.json", dir / "b.err").exitStatus, 0)
        << inkflash::test::ReadFile(dir / "b.err");
    const auto whole = nlohmann::json::parse(inkflash::test::ReadFile(dir / "whole.json"));
    const auto a = nlohmann::json::parse(inkflash::test::ReadFile(dir / "a.json"));
    const size_t all = whole["cuts"].size();
    ASSERT_GT(all, 2u);
    EXPECT_EQ(a["cuts"].size(), (all + 1) / 2);
    EXPECT_EQ(CutNames(a)[1], CutNames(whole)[2]) << "the shares interleave";
    // Before the cuts, how many and about how long.
    EXPECT_NE(
        inkflash::test::ReadFile(dir / "a.err")
            .find("inksim cuts: " + std::to_string((all + 1) / 2) + " cuts to run (shard 1/2 of " +
                  std::to_string(all) + " cuts), 4 boards side by side; about "),
        std::string::npos)
        << inkflash::test::ReadFile(dir / "a.err");

    const SubprocessResult merged =
        InksimInto({"cuts-merge", "--json", "--junit", dir / "merged.xml", "--html",
                    dir / "merged.html", dir / "b.json", dir / "a.json"},
                   dir / "merged.json", dir / "merged.err");
    ASSERT_EQ(merged.exitStatus, 0) << inkflash::test::ReadFile(dir / "merged.err");
    EXPECT_EQ(
        inkflash::test::JsonSchemaErrors(inkflash::test::ReadFile(dir / "a.json"), "inksim-cuts"),
        "");
    EXPECT_EQ(inkflash::test::JsonSchemaErrors(inkflash::test::ReadFile(dir / "merged.json"),
                                               "inksim-cuts-merge"),
              "");
    const auto joined = nlohmann::json::parse(inkflash::test::ReadFile(dir / "merged.json"));
    EXPECT_EQ(CutNames(joined), CutNames(whole));
    EXPECT_EQ(joined["clean"], true);
    EXPECT_EQ(joined["shard"]["count"], 1);
    EXPECT_EQ(joined["uncut"]["powerEvents"], whole["uncut"]["powerEvents"]);
    for (size_t i = 0; i < all; ++i) {
        EXPECT_EQ(joined["cuts"][i]["imagesAfterCut"], whole["cuts"][i]["imagesAfterCut"]) << i;
    }
    // The shards' crash states joined by their hash: the whole campaign's,
    // each cut leading to the same ones, under a label of the shard that
    // found it.
    EXPECT_EQ(joined["distinctStateCount"], whole["distinctStateCount"]);
    EXPECT_EQ(HashesOfCuts(joined), HashesOfCuts(whole));
    std::map<std::string, int> cutsOf;
    for (const auto& state : whole["distinctStates"]) cutsOf[state["hash"]] = state["cuts"];
    for (const auto& state : joined["distinctStates"]) {
        EXPECT_EQ(state["cuts"], cutsOf[state["hash"]]) << state["state"];
        const std::string label = state["state"];
        EXPECT_TRUE(label.rfind("1:S", 0) == 0 || label.rfind("2:S", 0) == 0) << label;
    }
    const SubprocessResult schema =
        RunSubprocess({"xmllint", "--noout", "--schema", JUNIT_XSD, dir / "merged.xml"});
    EXPECT_EQ(schema.exitStatus, 0) << schema.output;
    const std::string page = inkflash::test::ReadFile(dir / "merged.html");
    EXPECT_NE(page.find("write " + std::to_string(all)), std::string::npos) << "the last cut";
    const SubprocessResult table = Inksim({"cuts-merge", dir / "a.json", dir / "b.json"});
    EXPECT_EQ(table.exitStatus, 0) << table.output;
    EXPECT_NE(table.output.find(std::to_string(all) + " cuts: " + std::to_string(all) +
                                " ended as the uncut run"),
              std::string::npos)
        << table.output;
    // The merge's output closed early: it stops as a signal would, and says
    // nothing of a board, having laid out none.
    EXPECT_EQ(
        InksimIntoClosedPipe({"cuts-merge", dir / "a.json", dir / "b.json"}, dir / "head.err"),
        128 + SIGPIPE);
    EXPECT_EQ(inkflash::test::ReadFile(dir / "head.err"),
              "inksim: stopped: its output was closed (the reader of the pipe ended)\n");

    inkflash::test::WriteFile(dir / "other.json", "{\"formatVersion\": 1}");
    // The second share of a campaign of another package.
    std::vector<std::string> other = withShard("2/2");
    std::replace(other.begin(), other.end(), std::string(f.field), std::string(f.bootAndKernel));
    ASSERT_EQ(InksimInto(other, dir / "other-b.json", dir / "other-b.err").exitStatus, 0)
        << inkflash::test::ReadFile(dir / "other-b.err");
    const struct {
        std::vector<std::string> args;
        std::string says;
    } refusals[] = {
        {{dir / "a.json"},
         "inksim: cuts-merge: shard 2/2 is missing; give the report of every shard\n"},
        {{dir / "a.json", dir / "a.json", dir / "b.json"},
         "inksim: " + dir / "a.json" + ": shard 1/2 is given twice\n"},
        {{dir / "a.json", dir / "other.json"},
         "inksim: " + dir / "other.json" +
             ": not a report of inksim cuts --json: JSON without a campaign's cuts\n"},
        // One line in inksim's words, not the JSON parser's.
        {{dir / "a.json", dir / "a.err"},
         "inksim: " + dir / "a.err" + ": not a report of inksim cuts --json: not JSON at all\n"},
        {{dir / "a.json", dir / "other-b.json"},
         "inksim: " + dir / "other-b.json" + ": not of the campaign of " + dir / "a.json" +
             " (package sha256 \""},
    };
    for (const auto& row : refusals) {
        std::vector<std::string> args{"cuts-merge"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const SubprocessResult run = Inksim(args);
        EXPECT_EQ(run.exitStatus, 2) << row.says << run.output;
        EXPECT_NE(run.output.find(row.says), std::string::npos) << row.says << "\n" << run.output;
    }
}

// One cut with the run's report: where it fell, the record and the images
// right after it, the starts to recover and the end against the uncut run.
TEST(PowerCutRun, ReportsTheCutAndTheRecovery) {
    const Fixture& f = Shared();
    ASSERT_EQ(f.install.exitStatus, 0) << f.install.output;
    inkflash::test::TempDir dir;
    const std::string emmc = dir / "emmc.img";
    inkflash::test::WriteFile(emmc, inkflash::test::ReadFile(f.installed));
    const SubprocessResult run =
        Inksim({"run", "--package", f.field, "--emmc", emmc, "--power-cut", "write:3"});
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_TRUE(inkflash::test::MatchesToolGolden(
        "tools", "inksim-run-power-cut-" + inksim_test::BoardKind() + ".txt",
        inksim_test::Reports(run.output), {{f.dir.Path(), "<PACKAGES>"}, {dir.Path(), "<DIR>"}}));
    inkflash::test::WriteFile(emmc, inkflash::test::ReadFile(f.installed));
    const SubprocessResult json = InksimInto(
        {"run", "--json", "--package", f.field, "--emmc", emmc, "--power-cut", "write:3"},
        dir / "run.json", dir / "run.err");
    ASSERT_EQ(json.exitStatus, 0) << inkflash::test::ReadFile(dir / "run.err");
    const std::string document = inkflash::test::ReadFile(dir / "run.json");
    EXPECT_EQ(inkflash::test::JsonSchemaErrors(document, "inksim-run"), "");
    const nlohmann::json start2 = nlohmann::json::parse(document)["runs"][0]["starts"][1];
    EXPECT_EQ(start2["ending"], "reboot") << start2.dump();
    EXPECT_TRUE(start2["exitStatus"].is_null()) << start2.dump();
}

}  // namespace
}  // namespace inksim
