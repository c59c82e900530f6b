#include "Cli.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>

#include "Board.h"
#include "Campaign.h"
#include "Demo.h"
#include "Files.h"
#include "InksimError.h"
#include "Report.h"
#include "Readers.h"
#include "Starts.h"
#include "Subprocess.h"
#include "Toolchain.h"

namespace inksim {
namespace {

// Options of both commands; only the chosen command's are used.
struct Values {
    std::function<int()> run;
    bool emulated = false;  // --board: the emulated board, else the device sandbox
    std::string arch;       // default: host in the sandbox, armhf on the board
    Toolchain toolchain;  // given pieces; empty fields take the defaults
    BoardOptions board;
    bool fileBacked = false;
    std::string emmcSize;  // default: 64M in the sandbox, 32M on the board
    std::string frames;
    bool outline = false;
    double timeout = 600;
    // run
    std::string emmc;
    std::string package;
    bool factory = false;
    int boots = 0;
    std::vector<std::string> updaterArgs;
    std::string powerCut;  // write:N or time:SECONDS
    // cuts
    CampaignOptions campaign;
    // demo
    std::string dir = "inksim-demo";
};

constexpr uint64_t kSandboxEmmcBytes = 64ull << 20;
// The emulated SD card writes about 2 MB/s; 32 MiB leaves the partitions
// 11 MiB beside the reserved area.
constexpr uint64_t kBoardEmmcBytes = 32ull << 20;

uint64_t ParseSize(const std::string& text) {
    size_t used = 0;
    unsigned long long value = 0;
    try {
        value = std::stoull(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    const std::string unit = text.substr(used);
    const uint64_t scale = unit.empty()  ? 1
                           : unit == "K" ? 1 << 10
                           : unit == "M" ? 1 << 20
                           : unit == "G" ? 1ull << 30
                                         : 0;
    if (used == 0 || scale == 0) {
        throw InksimError("--emmc-size", "'" + text + "' is not a size (BYTES, or with K, M or G)");
    }
    return value * scale;
}

ReaderKind Kind(const Values& values) {
    return values.emulated ? ReaderKind::EmulatedBoard : ReaderKind::Sandbox;
}

Toolchain ResolveToolchain(const Values& values) {
    if (values.emulated && values.arch == "host") {
        throw InksimError("--board", "the emulated board runs the armhf build (--arch armhf)");
    }
    const Arch arch = values.arch == "armhf" || values.emulated ? Arch::Armhf : Arch::Host;
    Toolchain t = Toolchain::Defaults(arch);
    if (!values.toolchain.updater.empty()) t.updater = AbsolutePath(values.toolchain.updater);
    if (!values.toolchain.preload.empty()) t.preload = AbsolutePath(values.toolchain.preload);
    if (!values.toolchain.inkpkg.empty()) t.inkpkg = AbsolutePath(values.toolchain.inkpkg);
    if (!values.toolchain.sysroot.empty()) t.sysroot = values.toolchain.sysroot;
    if (values.emulated) {
        t.CheckForBoard();
    } else {
        t.Check();
    }
    return t;
}

BoardOptions ResolveBoard(const Values& values) {
    BoardOptions board = values.board;
    board.loop = !values.fileBacked;
    board.emmcBytes = !values.emmcSize.empty() ? ParseSize(values.emmcSize)
                      : values.emulated        ? kBoardEmmcBytes
                                               : kSandboxEmmcBytes;
    if (!board.card.empty()) board.card = AbsolutePath(board.card);
    return board;
}

void AddBoardFlag(CLI::App& command, Values& values) {
    command.add_flag("--board", values.emulated,
                     "Run on the emulated board: the armhf updater on a real ARM kernel under "
                     "qemu-system-arm (built once from Debian's packages by sim/board/build)");
}

void AddCommonOptions(CLI::App& command, Values& values) {
    AddBoardFlag(command, values);
    command
        .add_option("--arch", values.arch,
                    "Updater build to run: host, or armhf under qemu-arm (default: host; armhf "
                    "with --board)")
        ->check(CLI::IsMember({"host", "armhf"}));
    command.add_option("--updater", values.toolchain.updater,
                       "The updater to run (default: the one of the chosen build)");
    command.add_option("--preload", values.toolchain.preload,
                       "The fake e-ink driver built for the same architecture");
    command.add_option("--sysroot", values.toolchain.sysroot, "armhf: qemu-arm -L")
        ->capture_default_str();
    command.add_option(
        "--card", values.board.card,
        "Folder copied onto the update card (chvolt.txt, wfconf.ini, waveform files)");
    command.add_option("--emmc-size", values.emmcSize,
                       "Size of a blank eMMC, in bytes or with K, M or G (default: 64M; 32M with "
                       "--board, whose size must be a power of two)");
    command.add_option("--frames", values.frames,
                       "Write a PNG of the panel after every refresh, and a final one, here");
    command.add_flag("--outline", values.outline, "Outline the refreshed rectangle in each frame");
    command.add_option(
        "--board-dir", values.board.folder,
        "Lay out the simulated reader in this (empty) folder instead of a temporary one");
    command.add_flag("--keep-board", values.board.keep, "Leave the board folder behind");
    command.add_flag("--file-backed", values.fileBacked,
                     "Sandbox: regular files for the devices even as root (no loop device)");
    command.add_option("--timeout", values.timeout, "Seconds one start may take")
        ->capture_default_str();
}

std::vector<std::string> UpdaterArgs(const Values& values) {
    if (!values.package.empty() && !values.updaterArgs.empty()) {
        throw InksimError("run", "give --package or the updater's arguments after --, not both");
    }
    if (values.package.empty()) {
        if (values.updaterArgs.empty()) {
            throw InksimError("run", "give --package PKG, or the updater's arguments after --");
        }
        return values.updaterArgs;
    }
    const std::string name = values.package.substr(values.package.rfind('/') + 1);
    return {values.factory ? "1" : "0", "/mnt/updatesd/" + name};
}

CutSetup CutSetupOf(const Values& values) {
    if (values.package.empty()) throw InksimError("--package", "a power cut needs --package PKG");
    CutSetup setup;
    setup.kind = Kind(values);
    setup.toolchain = ResolveToolchain(values);
    setup.board = ResolveBoard(values);
    setup.timeoutSeconds = values.timeout;
    setup.package = AbsolutePath(values.package);
    setup.factory = values.factory;
    setup.emmc = values.emmc.empty() ? "" : AbsolutePath(values.emmc);
    setup.boots = values.boots;
    return setup;
}

// The uncut run first, on a board of its own, then the run with the cut.
int PowerCutRun(const Values& values) {
    const PowerCutPlan plan = ParsePowerCut(values.powerCut);
    if (values.emulated && plan.kind == PowerCutPlan::Kind::Write) {
        throw InksimError("--power-cut", "the emulated board cuts by time only (time:SECONDS); "
                                         "a cut at a device write needs the sandbox");
    }
    CutSetup setup = CutSetupOf(values);
    setup.board.frames = !values.frames.empty();
    const std::string scratch = TempFolder();
    Reference reference;
    try {
        reference = RunReference(setup, scratch + "/uncut");
        RunSettings settings;
        settings.title = std::string(values.factory ? "factory install" : "run") + ", power cut at " +
                         plan.Describe();
        settings.args = UpdaterArgs(values);
        settings.boots = values.boots;
        settings.framesDir = values.frames.empty() ? "" : AbsolutePath(values.frames);
        settings.outline = values.outline;
        RunRecord record;
        const CutOutcome outcome =
            RunCut(setup, reference, plan, settings, stdout, &record, setup.emmc);
        fputs(FormatReport(record).c_str(), stdout);
        fputs(FormatCutReport(outcome, reference).c_str(), stdout);
        if (!values.emmc.empty()) printf("eMMC image: %s\n", values.emmc.c_str());
        RemoveTree(scratch);
        return outcome.Clean() ? 0 : 1;
    } catch (...) {
        RemoveTree(scratch);
        throw;
    }
}

int CutsCommand(const Values& values) {
    if (values.campaign.every > 0 && values.campaign.count > 0) {
        throw InksimError("cuts", "give --every K or --count N, not both");
    }
    CampaignOptions options = values.campaign;
    if (options.every == 0 && options.count == 0) {
        if (values.emulated) {
            options.count = 3;
        } else {
            options.every = 1;
        }
    }
    const CutSetup setup = CutSetupOf(values);
    const CampaignResult result = RunCampaign(setup, options);
    fputs((options.json ? CampaignJson(setup, result) : FormatCampaign(setup, result)).c_str(),
          stdout);
    return result.Clean() ? 0 : 1;
}

int RunCommand(const Values& values) {
    if (!values.powerCut.empty()) return PowerCutRun(values);
    const Toolchain toolchain = ResolveToolchain(values);
    BoardOptions boardOptions = ResolveBoard(values);
    const bool existing = !values.emmc.empty() && Exists(values.emmc);
    if (existing) boardOptions.emmcBytes = FileSize(values.emmc);
    boardOptions.frames = !values.frames.empty();
    RunSettings settings;
    settings.title = values.factory ? "factory install" : "run";
    settings.args = UpdaterArgs(values);
    settings.boots = values.boots;
    settings.framesDir = values.frames.empty() ? "" : AbsolutePath(values.frames);
    settings.outline = values.outline;

    const std::unique_ptr<Reader> reader =
        OpenReader(Kind(values), toolchain, boardOptions, stdout, values.timeout);
    fprintf(stderr, "inksim: reader: %s\n", reader->Layout().c_str());
    if (existing) reader->LoadImage(values.emmc);
    if (!values.package.empty()) {
        reader->PutOnCard(values.package,
                          settings.args[1].substr(settings.args[1].rfind('/') + 1));
    }
    settings.scratchDir = reader->ScratchDir();
    const RunRecord record = RunStarts(*reader, settings, stdout);
    if (!values.emmc.empty()) reader->SaveImage(values.emmc);
    fputs(FormatReport(record).c_str(), stdout);
    if (!values.emmc.empty()) printf("eMMC image: %s\n", values.emmc.c_str());
    return 0;
}

int DemoCommand(const Values& values) {
    const Toolchain toolchain = ResolveToolchain(values);
    if (access(toolchain.inkpkg.c_str(), X_OK) != 0) {
        throw InksimError(toolchain.inkpkg,
                          "no inkpkg here; " + BuildHint(Arch::Host));
    }
    DemoOptions options;
    options.dir = AbsolutePath(values.dir);
    options.framesDir = values.frames.empty() ? "" : AbsolutePath(values.frames);
    options.outline = values.outline;
    options.board = ResolveBoard(values);
    options.reader = Kind(values);
    options.smallImages = values.emulated;
    options.timeoutSeconds = values.timeout;
    if (!values.emulated && (!options.board.loop || geteuid() != 0)) {
        fprintf(stderr, "inksim: %s\n",
                geteuid() != 0 ? "not root: the board is file-backed, its partitions separate files"
                               : "file-backed board: its partitions are separate files");
    }
    const std::vector<RunRecord> runs = RunDemo(toolchain, options, stdout);
    for (const auto& run : runs) fputs(FormatReport(run).c_str(), stdout);
    printf("\ndemo folder: %s (packages, sample images, %seMMC image emmc.img)\n",
           options.dir.c_str(), options.board.card.empty() ? "card, " : "");
    return 0;
}

void AddRun(CLI::App& app, Values& values) {
    CLI::App* run = app.add_subcommand(
        "run", "Run the updater on a simulated reader, start after start, and report");
    AddCommonOptions(*run, values);
    run->add_option("--emmc", values.emmc,
                    "eMMC image: used and updated when it exists, else made blank and kept");
    run->add_option("--package", values.package, "Update package, put on the card");
    run->add_flag("--factory", values.factory,
                  "Factory mode (first argument 1), else a field update");
    run->add_option("--boots", values.boots,
                    "Start again after every reboot, up to N starts (default: while the reboot "
                    "flag is set)")
        ->check(CLI::PositiveNumber);
    run->add_option("--power-cut", values.powerCut,
                    "Cut the power once, at write:N (the N-th device write or flush of the run; "
                    "sandbox) or time:SECONDS, then start again as the reader does; the report "
                    "compares the end with an uncut run's");
    run->add_option("updater-args", values.updaterArgs,
                    "The updater's own arguments, after --, instead of --package");
    run->callback([&] { values.run = [&] { return RunCommand(values); }; });
}

void AddCuts(CLI::App& app, Values& values) {
    CLI::App* cuts = app.add_subcommand(
        "cuts", "A campaign of power cuts, each from the same eMMC, against the uncut run");
    AddCommonOptions(*cuts, values);
    cuts->add_option("--package", values.package, "Update package, put on the card")->required();
    cuts->add_flag("--factory", values.factory, "Factory mode (first argument 1)");
    cuts->add_option("--emmc", values.emmc,
                     "eMMC image every run starts from (left unchanged); blank when missing")
        ->required();
    cuts->add_option("--every", values.campaign.every,
                     "A cut at every K-th device write or flush (sandbox; default 1), or every K "
                     "seconds (--board)")
        ->check(CLI::PositiveNumber);
    cuts->add_option("--count", values.campaign.count,
                     "This many cuts at random points instead (--board: default 3)")
        ->check(CLI::PositiveNumber);
    cuts->add_option("--seed", values.campaign.seed, "Seed of the random points")
        ->capture_default_str();
    cuts->add_option("--jobs", values.campaign.jobs,
                     "Boards side by side (default: one per core)")
        ->check(CLI::PositiveNumber);
    cuts->add_flag("--json", values.campaign.json, "The outcome as JSON");
    cuts->add_option("--boots", values.boots, "As for run: up to N starts after every reboot")
        ->check(CLI::PositiveNumber);
    cuts->callback([&] { values.run = [&] { return CutsCommand(values); }; });
}

void AddDemo(CLI::App& app, Values& values) {
    CLI::App* demo = app.add_subcommand(
        "demo",
        "Sample images and packages, a blank eMMC, a factory install, then a field update "
        "through its mid-update reboot");
    AddCommonOptions(*demo, values);
    demo->add_option("--dir", values.dir, "Folder for the demo's files")->capture_default_str();
    demo->add_option("--inkpkg", values.toolchain.inkpkg, "The inkpkg that makes the packages");
    demo->callback([&] { values.run = [&] { return DemoCommand(values); }; });
}

}  // namespace

int RunInksim(const std::vector<std::string>& args) {
    CLI::App app{"Run the real updater on a simulated reader and see its panel.", "inksim"};
    app.require_subcommand(1);
    Values values;
    AddBoardFlag(app, values);
    AddRun(app, values);
    AddCuts(app, values);
    AddDemo(app, values);
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    CatchStopSignals();
    try {
        return values.run();
    } catch (const InksimError& e) {
        fprintf(stderr, "inksim: %s\n", e.what());
        return 1;
    } catch (const Interrupted& stop) {
        fprintf(stderr, "inksim: stopped by signal %d; the board was given back\n", stop.signal);
        return 128 + stop.signal;
    }
}

}  // namespace inksim
