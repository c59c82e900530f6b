/*
 * Defines inksim's command line and carries the chosen command from parsing to the exit status.
 * The parser fills one Values object; a subcommand's callback only stores a name and a function
 * there, and RunInksim calls that function once parsing has succeeded. The commands check their
 * arguments, resolve toolchain and board options where they need a board, do the work, and then
 * write text or JSON and the optional JUnit and HTML files. What differs between the sandbox and
 * the emulated board is asked through the backend's capabilities. Errors travel up as exceptions,
 * and RunInksim maps them to 2 for wrong usage, 1 for a failure and 128 plus the number for a
 * signal.
 */
#include "tools/inksim/Cli.h"

#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <set>

#include "common/BoardPaths.h"
#include "tools/common/CliErrors.h"
#include "tools/common/Version.h"
#include "tools/inksim/ArgumentChecks.h"
#include "tools/inksim/Board.h"
#include "tools/inksim/Campaign.h"
#include "tools/inksim/CutsMerge.h"
#include "tools/inksim/Demo.h"
#include "tools/inksim/Files.h"
#include "tools/inksim/HtmlReport.h"
#include "tools/inksim/InksimError.h"
#include "tools/inksim/Junit.h"
#include "tools/inksim/Readers.h"
#include "tools/inksim/Report.h"
#include "tools/inksim/ReportJson.h"
#include "tools/inksim/Shard.h"
#include "tools/inksim/Starts.h"
#include "tools/inksim/Subprocess.h"
#include "tools/inksim/Toolchain.h"
#include "tools/inksim/Verdict.h"

namespace inksim {
namespace {

// Options of both commands; only the chosen command's are used.
struct Values {
    // Set by the chosen subcommand's callback and called by RunInksim. It refers to this same
    // object, so the object must outlive the call and must not be moved in between.
    std::function<int()> run;
    std::string command;  // "run", "cuts", "demo"

    bool onBoard = false;  // --board: the emulated board, else the device sandbox
    std::string arch;      // default: host in the sandbox, armhf on the board
    Toolchain toolchain;   // given pieces; empty fields take the defaults
    BoardOptions board;
    // Holds the option alone. FileBacked() also counts a process without root as file-backed, so
    // ask that function for the effective answer.
    bool fileBacked = false;
    std::string emmcSize;  // default: 64M in the sandbox, 32M on the board
    std::string frames;
    bool outline = false;
    double timeout = 600;
    double maxTime = kDefaultMaxSeconds;  // the whole run
    bool force = false;                   // outputs may replace files of the same name
    bool json = false;                    // the report as JSON on stdout, the consoles on stderr
    std::string junit;                    // a JUnit XML report here
    std::string html;                     // the report as one HTML page here
    std::string name;                     // --name: the JUnit suite's and the page's title
    ToolStamp stamp;                      // when inksim began
    std::string kernelLog;                // board: each start's kernel console here
    std::string blockLog;                 // board: the eMMC's block journal of the run
    // run
    std::string emmc;
    std::string package;
    bool factory = false;
    bool expectWrites = false;
    std::string expect = "finished";  // --expect
    std::string emmcOut;              // --emmc-out: the run's eMMC goes here, --emmc stays
    bool quiet = false;               // -q: the report alone on standard output
    // 0 means that --boots was not given; the option itself accepts nothing below 1, so the two
    // cannot be confused.
    int boots = 0;
    std::vector<std::string> updaterArgs;
    std::string powerCut;            // write:N or time:SECONDS
    std::string afterCut = "start";  // start or flag
    // cuts
    CampaignOptions campaign;
    bool noMemo = false;     // cuts --no-memo: campaign.memo off
    std::string states;      // default: bounded on the sandbox, prefix on the board
    bool separator = false;  // "--" came before the updater's arguments
    std::string shard;       // K/N
    // cuts-merge
    std::vector<std::string> reports;
    std::vector<std::string> arguments;  // inksim's, as given
    // demo
    std::string dir = "inksim-demo";
};

// More starts than anyone waits for; the bound keeps the count an int.
constexpr long long kMaxBoots = 1000000;

// The one place that knows which backend --board chose; the rest asks its capabilities.
const ReaderType& ReadersOf(const Values& values) {
    return values.onBoard ? EmulatedBoardReaders() : SandboxReaders();
}

const BackendCapabilities& CapabilitiesOf(const Values& values) {
    return *ReadersOf(values).capabilities;
}

// The reader's devices are regular files, its partitions files beside the image.
bool FileBacked(const Values& values) {
    // Attaching a loop device takes root, so without it the answer is yes whatever the option
    // says, provided that the backend can use plain files at all.
    return CapabilitiesOf(values).fileBackedDevices && (values.fileBacked || geteuid() != 0);
}

// Starts from the defaults of one architecture and replaces only the pieces that the command line
// names. A backend that cannot run the host build gets armhf whatever --arch says, so an empty
// --arch means host only where that build can run.
Toolchain ResolveToolchain(const Values& values) {
    const Arch arch =
        values.arch == "armhf" || !CapabilitiesOf(values).runsHostBuild ? Arch::Armhf : Arch::Host;
    Toolchain t = Toolchain::Defaults(arch);
    // Typed paths are made absolute here, so they still name the same files if the working
    // directory differs later.
    if (!values.toolchain.updater.empty()) t.updater = AbsolutePath(values.toolchain.updater);
    if (!values.toolchain.preload.empty()) t.preload = AbsolutePath(values.toolchain.preload);
    if (!values.toolchain.inkpkg.empty()) t.inkpkg = AbsolutePath(values.toolchain.inkpkg);
    if (!values.toolchain.sysroot.empty()) t.sysroot = values.toolchain.sysroot;
    // Checked last, so that the backend sees the final mix of defaults and given pieces.
    ReadersOf(values).checkToolchain(t);
    return t;
}

// Works on a copy: the parsed options stay as typed, and several callers can resolve them
// independently.
BoardOptions ResolveBoard(const Values& values) {
    BoardOptions board = values.board;
    board.loop = !values.fileBacked;
    // This is the size of a blank eMMC. RunCommand replaces it with the file's own size when the
    // image exists.
    board.emmcBytes = values.emmcSize.empty() ? CapabilitiesOf(values).blankEmmcBytes
                                              : ParseSize("--emmc-size", values.emmcSize);
    if (!board.card.empty()) board.card = AbsolutePath(board.card);
    if (!values.kernelLog.empty()) board.kernelLog = AbsolutePath(values.kernelLog);
    if (!values.blockLog.empty()) board.blockLog = AbsolutePath(values.blockLog);
    return board;
}

// The main command and run, cuts and demo bind the flag to the same field, so --board works before
// or after the subcommand's name. A flag that is not given leaves the field alone.
void AddBoardFlag(CLI::App& command, Values& values) {
    command.add_flag("--board", values.onBoard,
                     "Run on the emulated board: the armhf updater on a real ARM kernel under "
                     "qemu-system-arm (built once from Debian's packages by sim/board/build)");
}

// Shared by run, cuts and demo. Only checks that need no backend are attached to the options,
// because --board may come later on the command line than the option it affects; the rest waits
// for CheckCommon.
void AddCommonOptions(CLI::App& command, Values& values) {
    AddBoardFlag(command, values);
    command
        .add_option("--arch", values.arch,
                    "Updater build to run: host, or armhf under qemu-arm (default: host; armhf "
                    "with --board)")
        ->type_name("ARCH")
        ->check(CLI::IsMember({"host", "armhf"}));
    command
        .add_option("--updater", values.toolchain.updater,
                    "The updater to run (default: the one of the chosen build)")
        ->type_name("PATH");
    command
        .add_option("--preload", values.toolchain.preload,
                    "The fake e-ink driver built for the same architecture")
        ->type_name("PATH");
    // capture_default_str copies the field's present value into the help text, so the default has
    // to be in the field before the option is added.
    command.add_option("--sysroot", values.toolchain.sysroot, "armhf: qemu-arm -L")
        ->type_name("DIR")
        ->capture_default_str();
    command
        .add_option("--card", values.board.card,
                    "Folder copied onto the update card (chvolt.txt, wfconf.ini, waveform files)")
        ->type_name("DIR");
    command
        .add_option("--emmc-size", values.emmcSize,
                    "Size of a blank eMMC, in bytes or with K, M or G (default: 64M; 32M with "
                    "--board, whose size must be a power of two)")
        ->type_name("SIZE");
    command
        .add_option("--frames", values.frames,
                    "Write a PNG of the panel after every refresh, and a final one, here")
        ->type_name("DIR");
    command.add_flag("--outline", values.outline, "Outline the refreshed rectangle in each frame");
    command
        .add_option(
            "--board-dir", values.board.folder,
            "Lay out the simulated reader in this (empty) folder instead of a temporary one")
        ->type_name("DIR");
    command.add_flag("--keep-board", values.board.keep, "Leave the board folder behind");
    command.add_flag("--file-backed", values.fileBacked,
                     "Sandbox: regular files for the devices even as root (no loop device)");
    command.add_option("--timeout", values.timeout, "Seconds one start may take (more than 0)")
        ->type_name("SECONDS")
        ->capture_default_str();
    command
        .add_option("--max-time", values.maxTime,
                    "Seconds the whole run may take, all its starts together (more than 0); then "
                    "the run ends, a start still running killed")
        ->type_name("SECONDS")
        ->capture_default_str();
    command.add_flag("--json", values.json,
                     "Print the report as JSON (the starts' consoles go to standard error)");
    command
        .add_option("--junit", values.junit,
                    "Also write the report as JUnit XML to this file, for CI systems")
        ->type_name("FILE");
    command
        .add_option("--html", values.html,
                    "Also write the report as one self-contained HTML page (frames, eMMC map, "
                    "consoles) to this file")
        ->type_name("FILE");
    command.add_flag("--force", values.force,
                     "Replace output files that exist (--html, --junit), and let demo write into "
                     "a --dir that holds other files; an input is never replaced");
}

// run and demo: every cut of a campaign has a board of its own.
void AddKernelLog(CLI::App& command, Values& values) {
    command
        .add_option("--kernel-log", values.kernelLog,
                    "With --board: keep each start's whole kernel log here (start-NN.log)")
        ->type_name("DIR");
}

// What an output may replace: the files the run reads are never among them.
tools::OutputRules OutputRulesOf(const Values& values) {
    tools::OutputRules rules;
    rules.force = values.force;
    for (const std::string* input : {&values.package, &values.emmc, &values.toolchain.updater,
                                     &values.toolchain.preload, &values.toolchain.inkpkg}) {
        // An option that was not given has an empty path, which names no file and must not enter
        // the list of inputs.
        if (!input->empty()) rules.inputs.push_back(*input);
    }
    return rules;
}

// A report file of the command line (--junit, --html), under the outputs' rules.
void CheckReportFile(const std::string& option, const std::string& path, const Values& values) {
    // An empty path means that the option was not given and there is nothing to check. CheckRun
    // and CutsCommand use this for the eMMC output too, so that the same rules hold for it.
    if (!path.empty()) CheckOutputFile(option, path, OutputRulesOf(values));
}

// Everything the command line names, before a board is laid out.
void CheckCommon(const Values& values) {
    // The first element spells out its pair type so that the list's type can be deduced; the
    // braces after it are converted to that type.
    for (const auto& [option, path] : {std::pair{"--updater", values.toolchain.updater},
                                       {"--preload", values.toolchain.preload},
                                       {"--inkpkg", values.toolchain.inkpkg}}) {
        if (!path.empty()) CheckInputFile(option, path);
    }
    CheckTimeout(values.timeout);
    CheckSeconds("--max-time", values.maxTime);
    const BackendCapabilities& can = CapabilitiesOf(values);
    // Only an explicit --arch host is refused. An empty one passes, and ResolveToolchain then
    // picks armhf.
    if (!can.runsHostBuild && values.arch == "host") {
        throw UsageError("--board", can.title + " runs the armhf build (--arch armhf)");
    }
    // Parsed here for the check and again in ResolveBoard for use, so that a size the backend
    // cannot take is reported before a board is laid out.
    if (!values.emmcSize.empty()) {
        CheckEmmcBytes("--emmc-size " + values.emmcSize, ParseSize("--emmc-size", values.emmcSize),
                       can);
    }
    if (!values.board.card.empty()) CheckInputFolder("--card", values.board.card);
    if (!values.frames.empty()) CheckNewOrEmptyFolder("--frames", values.frames);
    if (!values.board.folder.empty()) CheckBoardFolder(values.board.folder);
    CheckReportFile("--junit", values.junit, values);
    CheckReportFile("--html", values.html, values);
    if (!values.kernelLog.empty()) {
        // The capability is tested before the folder, so an option that does not fit the backend
        // is reported as that and not as a problem with the folder.
        if (!can.kernelLog) {
            throw UsageError("--kernel-log", can.title +
                                                 " runs no kernel of its own; the "
                                                 "option goes with --board");
        }
        CheckNewOrEmptyFolder("--kernel-log", values.kernelLog);
    }
}

// Adds what only run needs to the common checks. Whether a package or the updater's own arguments
// were given is settled later, by UpdaterArgs.
void CheckRun(const Values& values) {
    CheckCommon(values);
    if (!values.package.empty()) CheckInputFile("--package", values.package);
    if (values.factory && values.package.empty()) {
        throw UsageError("--factory",
                         "goes with --package (after --, the updater's first "
                         "argument says the mode)");
    }
    // One lone argument that resolves to a path is probably a package typed without its option.
    // After an explicit "--" the question is not asked, and the argument goes to the updater as it
    // stands.
    if (!values.separator && values.updaterArgs.size() == 1 && Resolves(values.updaterArgs[0])) {
        throw UsageError("run", "the updater takes two arguments, not " + values.updaterArgs[0] +
                                    " alone; did you mean --package " + values.updaterArgs[0] +
                                    "?");
    }
    // Without --emmc-out the run saves the eMMC over --emmc, which would destroy the package if
    // both options named one file.
    CheckNotSameFile("--emmc", values.emmc, "--package", values.package);
    const BackendCapabilities& can = CapabilitiesOf(values);
    // The last argument is true when --emmc itself will receive the result, and false when
    // --emmc-out takes it and the image is only read.
    if (!values.emmc.empty()) CheckEmmcImage(values.emmc, can, values.emmcOut.empty());
    if (!values.emmcOut.empty()) CheckReportFile("--emmc-out", values.emmcOut, values);
    // A file-backed reader keeps its partitions in files beside the image, so those names matter
    // too. An image that does not exist yet is not checked here.
    if (!values.emmc.empty() && Resolves(values.emmc) && FileBacked(values)) {
        CheckSideFiles(values.emmc);
    }
    if (!values.blockLog.empty()) {
        if (!can.blockLog) {
            throw UsageError("--block-log",
                             can.title + " has no block layer; the option goes with --board");
        }
        CheckReportFile("--block-log", values.blockLog, values);
    }
}

// The page, and a line that says where it is (on standard error beside JSON).
void WriteHtmlReport(const Values& values, const std::string& page) {
    // Returning here lets every command call this without testing for --html first.
    if (values.html.empty()) return;
    WriteFile(values.html, page);
    // With --json, standard output has to stay one document that a program can parse, and this
    // line would break it.
    fprintf(values.json ? stderr : stdout, "HTML report: %s\n", AbsolutePath(values.html).c_str());
    fflush(values.json ? stderr : stdout);
}

ReportHead HeadOf(const Values& values) {
    return {values.stamp, values.command, values.name};
}

// How the run or runs ended: the report, `epilogue` and what is kept, then
// one line for each run that did not finish; the exit status.
int Finish(const Values& values, const std::vector<RunRecord>& runs, const Kept& kept,
           const std::string& epilogue = "") {
    // The epilogue and the text on kept files are printed only in plain mode. JSON carries what
    // was kept inside the document, and the HTML page gets the epilogue in both modes.
    if (values.json) {
        fputs((tools::DumpJson(ReportJson(HeadOf(values), runs, kept)) + "\n").c_str(), stdout);
    } else {
        for (const auto& run : runs) fputs(FormatReport(run).c_str(), stdout);
        fputs((epilogue + FormatKept(kept)).c_str(), stdout);
    }
    // Flushed before the verdicts go to standard error, so that the report comes first when both
    // streams end in the same terminal or file.
    fflush(stdout);
    if (!values.junit.empty()) WriteJunit(values.junit, JunitXml(HeadOf(values), runs));
    WriteHtmlReport(values, RunsPage(HeadOf(values), runs, epilogue));
    int status = 0;
    // All runs are judged, not only up to the first that falls short. One that did not pass sets
    // the status to 1, and a later pass does not clear it.
    for (const auto& run : runs) {
        const Verdict verdict = JudgeRun(run);
        if (verdict.passed) continue;
        fprintf(stderr, "inksim: %s: %s%s\n", run.settings.title.c_str(),
                verdict.finished ? "" : "did not finish: ", verdict.why.c_str());
        const std::string hint = BlankEmmcHint(run);
        if (!hint.empty()) fprintf(stderr, "inksim: hint: %s\n", hint.c_str());
        status = 1;
    }
    return status;
}

Kept WhatIsKept(const Reader& reader, const Values& values, const std::string& emmcImage) {
    Kept kept;
    kept.board = reader.Folder();
    kept.boardKept = values.board.keep;
    // An empty image name stays empty, so that it still means that no eMMC was saved.
    kept.emmcImage = emmcImage.empty() ? "" : AbsolutePath(emmcImage);
    return kept;
}

// Where the eMMC goes when the run ends: --emmc-out, else --emmc itself.
std::string EmmcSavedTo(const Values& values) {
    // With neither option the result is empty, and the callers then save nothing.
    return values.emmcOut.empty() ? values.emmc : values.emmcOut;
}

// The starts' consoles as they come: none with -q, on standard error beside JSON.
FILE* ConsoleOf(const Values& values) {
    // Quiet is tested first and so wins over --json; a null stream stands for no console output.
    if (values.quiet) return nullptr;
    return values.json ? stderr : stdout;
}

RunExpectation ExpectationOf(const std::string& name) {
    if (name == "refused") return RunExpectation::Refused;
    if (name == "failed") return RunExpectation::Failed;
    if (name == "nothing-written") return RunExpectation::NothingWritten;
    // Any other name counts as finished. That holds only because --expect admits just four names
    // at parse time, so a fifth needs a case here as well as in AddRun.
    return RunExpectation::Finished;
}

std::vector<std::string> UpdaterArgs(const Values& values) {
    if (!values.package.empty() && !values.updaterArgs.empty()) {
        throw UsageError("run", "give --package or the updater's arguments after --, not both");
    }
    if (values.package.empty()) {
        if (values.updaterArgs.empty()) {
            throw UsageError("run", "give --package PKG, or the updater's arguments after --");
        }
        return values.updaterArgs;
    }
    // For a bare file name rfind returns npos, and adding 1 wraps it to 0, so the whole name is
    // taken.
    const std::string name = values.package.substr(values.package.rfind('/') + 1);
    return {values.factory ? "1" : "0", inkflash::kCardFolder + name};
}

// What the reports name, and the page's pictures.
void UsedFiles(const Values& values, const Toolchain& toolchain, RunSettings& settings) {
    // Sets the fields that RunCommand and PowerCutRun fill alike. A new field that both kinds of
    // run need belongs here, so that their reports stay the same.
    settings.packageFile = values.package.empty() ? "" : AbsolutePath(values.package);
    settings.emmcImage = values.emmc.empty() ? "" : AbsolutePath(values.emmc);
    // Pictures are held for the HTML page; --frames writes its files through framesDir instead.
    settings.keepPictures = !values.html.empty();
    settings.identify = true;
    settings.updaterFile = toolchain.updater;
    settings.expect = ExpectationOf(values.expect);
    if (!values.package.empty()) settings.packageContent = ReadPackageContent(values.package);
}

// Expects --package to be set: the cuts command makes the option required, and PowerCutRun calls
// CheckPowerCut before this.
CutSetup CutSetupOf(const Values& values) {
    CutSetup setup;
    // A pointer to the object that ReadersOf returns, not a copy, so that object has to outlive
    // the setup.
    setup.readers = &ReadersOf(values);
    setup.toolchain = ResolveToolchain(values);
    setup.board = ResolveBoard(values);
    setup.timeoutSeconds = values.timeout;
    setup.maxSeconds = values.maxTime;
    setup.package = AbsolutePath(values.package);
    setup.factory = values.factory;
    setup.emmc = values.emmc.empty() ? "" : AbsolutePath(values.emmc);
    setup.boots = values.boots;
    // Every value but "flag" means start; the option's own check keeps other words out.
    setup.afterCut = values.afterCut == "flag" ? AfterCut::Flag : AfterCut::Start;
    return setup;
}

// A plan that counts device writes needs a backend that can cut at them. A plan in seconds passes
// here for every backend.
PowerCutPlan CheckPowerCut(const Values& values) {
    if (values.package.empty()) throw UsageError("--power-cut", "goes with --package PKG");
    const PowerCutPlan plan = ParsePowerCut(values.powerCut);
    const BackendCapabilities& can = CapabilitiesOf(values);
    if (can.cutStyle != CutStyle::AtDeviceWrites && plan.kind == PowerCutPlan::Kind::Write) {
        throw UsageError("--power-cut", can.title +
                                            " cuts by time only (time:SECONDS); "
                                            "a cut at a device write needs the sandbox");
    }
    return plan;
}

// The uncut run first, on a board of its own, then the run with the cut.
int PowerCutRun(const Values& values) {
    // The plan is checked and the setup resolved before the scratch folder is made, so a usage
    // error in them leaves no folder behind.
    const PowerCutPlan plan = CheckPowerCut(values);
    CutSetup setup = CutSetupOf(values);
    // Frames are needed for the PNG folder and for the HTML page, so either option turns them on.
    setup.board.frames = !values.frames.empty() || !values.html.empty();
    const std::string scratch = TempFolder();
    try {
        // The uncut run must be complete first: RunCut takes its result to compare the end state
        // with, and FormatCutReport names its number of starts.
        const Reference reference = RunReference(setup, scratch + "/uncut");
        RunSettings settings;
        settings.title = std::string(values.factory ? "factory install" : "run") +
                         ", power cut at " + plan.Describe();
        settings.args = UpdaterArgs(values);
        settings.boots = values.boots;
        settings.framesDir = values.frames.empty() ? "" : AbsolutePath(values.frames);
        settings.outline = values.outline;
        settings.timeoutSeconds = values.timeout;
        settings.maxSeconds = values.maxTime;
        settings.expectWrites = values.expectWrites;
        UsedFiles(values, setup.toolchain, settings);
        RunRecord record;
        // Chosen as in a plain run, so --power-cut does not change where the eMMC ends up.
        const std::string saveTo =
            EmmcSavedTo(values).empty() ? "" : AbsolutePath(EmmcSavedTo(values));
        const CutOutcome outcome =
            RunCut(setup, reference, plan, settings, ConsoleOf(values), &record, saveTo);
        // Removed as soon as both runs are over, before the reports are written. An exception
        // takes the other way out, through the handler below, which removes the folder and passes
        // the error on.
        RemoveTree(scratch);
        Kept kept;
        kept.board = outcome.boardFolder;
        kept.boardKept = values.board.keep;
        kept.emmcImage = saveTo;
        int status = 0;
        if (values.json) {
            // This branch does not go through Finish, because the outcome of the cut has to be
            // added to the document before it is printed.
            tools::Json report = ReportJson(HeadOf(values), {record}, kept);
            report["powerCut"] = CutOutcomeJson(outcome);
            fputs((tools::DumpJson(report) + "\n").c_str(), stdout);
            fflush(stdout);
            if (!values.junit.empty()) {
                WriteJunit(values.junit, JunitXml(HeadOf(values), {record}));
            }
            WriteHtmlReport(
                values, RunsPage(HeadOf(values), {record}, FormatCutReport(outcome, reference)));
            status = JudgeRun(record).passed ? 0 : 1;
        } else {
            status = Finish(values, {record}, kept, FormatCutReport(outcome, reference));
        }
        // Two judgements are joined: the run on its own terms, and the cut against the uncut run.
        // A run that passes alone still gives 1 when the outcome is not clean.
        return outcome.Clean() ? status : 1;
    } catch (...) {
        RemoveTree(scratch);
        throw;
    }
}

// inksim's arguments without the options that only choose outputs or
// speed: what builds a campaign's crash states, and their labels, again.
std::vector<std::string> ReplayArguments(const std::vector<std::string>& args) {
    // The first set holds options that stand alone, the second those that bring a value. An option
    // placed in the wrong set would leave its value behind or swallow the word after it, so a new
    // output option must go into the right one.
    static const std::set<std::string> flags = {"--json", "--force", "--keep-board", "--outline",
                                                "--no-memo"};
    static const std::set<std::string> withValue = {
        "--junit", "--html",       "--jobs",   "--board-dir", "--frames",
        "--depth", "--max-states", "--replay", "--emmc-out",  "--name"};
    std::vector<std::string> kept;
    // From cuts --package p --jobs 4 --json --shard=1/2, what remains is cuts --package p
    // --shard=1/2.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const std::string name = a.substr(0, a.find('='));
        // Words from "--" on are no longer inksim's options, so they are copied untouched even
        // when one looks like an entry of the sets.
        if (a == "--") {
            kept.insert(kept.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
        if (flags.count(a) > 0 || withValue.count(name) > 0) {
            // In "--jobs 4" the whole word matches, so the 4 after it is skipped too. In
            // "--jobs=4" only the part before the equals sign matches, the value is in the same
            // word, and nothing more is skipped.
            if (withValue.count(a) > 0) ++i;
            continue;
        }
        kept.push_back(a);
    }
    return kept;
}

CampaignView NamedView(CampaignView view, const Values& values) {
    // CampaignViewOf is given no title, so cuts and cuts-merge both add --name here before the
    // page is made.
    view.name = values.name;
    return view;
}

// A backend whose record leaves only some states (the board's card keeps no
// cache: the prefixes of its block writes) takes those and nothing else.
StatesChoice StatesOf(const Values& values) {
    // An empty string means that the backend leaves the choice open, and the default is then
    // bounded. Otherwise the backend's one choice is the default as well.
    const std::string& only = CapabilitiesOf(values).statesOnly;
    const StatesChoice choice =
        ParseStates(values.states.empty() ? (only.empty() ? "bounded" : only) : values.states);
    // The parsed choice is compared by its description, not by the text as typed. With --rerun the
    // limit does not apply, since each cut is then a real run and no states are built from a
    // record.
    if (!only.empty() && !values.campaign.rerun && choice.Describe() != only) {
        throw UsageError("--states", CapabilitiesOf(values).title +
                                         "'s card keeps no cache: its crash states are the "
                                         "prefixes of its block writes (" +
                                         only + ")");
    }
    return choice;
}

// Runs in a fixed order: checks, options, campaign, reports. With --replay it stops after one eMMC
// image has been written, and no report is made.
int CutsCommand(const Values& values) {
    CheckCommon(values);
    CheckInputFile("--package", values.package);
    CheckNotSameFile("--emmc", values.emmc, "--package", values.package);
    // Only an image that exists can be checked. A missing one means a blank start, which the next
    // test allows when a size is given too.
    if (Resolves(values.emmc)) CheckEmmcImage(values.emmc, CapabilitiesOf(values));
    // A mistyped name must not start every run from a blank eMMC unasked.
    if (!values.emmc.empty() && !Resolves(values.emmc) && values.emmcSize.empty()) {
        throw UsageError("--emmc", "'" + values.emmc +
                                       "' does not exist; give --emmc-size SIZE as well to start "
                                       "from a blank eMMC");
    }
    if (values.campaign.every > 0 && values.campaign.count > 0) {
        throw UsageError("cuts", "give --every K or --count N, not both");
    }
    CampaignOptions options = values.campaign;
    // noMemo is the flag as parsed and memo the switch that the campaign reads, so this line
    // decides the value whatever it was before.
    options.memo = !values.noMemo;
    options.json = values.json;
    options.states = StatesOf(values);
    // True when exactly one of the two is given. The message then names the option that is there,
    // not the one that is lacking.
    if (options.replayState.empty() != options.emmcOut.empty()) {
        throw UsageError(options.replayState.empty() ? "--emmc-out" : "--replay",
                         "--replay STATE and --emmc-out IMAGE go together");
    }
    if (!options.emmcOut.empty()) {
        // The outputs' rules: never a file the run reads, no replacing without --force.
        CheckReportFile("--emmc-out", options.emmcOut, values);
        options.emmcOut = AbsolutePath(options.emmcOut);
    }
    if (!values.shard.empty()) options.shard = ParseShard(values.shard);
    // Only when neither is given do defaults apply, so a step or a count from the command line is
    // left alone.
    if (options.every == 0 && options.count == 0) {
        // By replay every write and flush of the record; a real run up to
        // each cut as the backend cuts.
        const BackendCapabilities& can = CapabilitiesOf(values);
        if (can.recordsWrites && !options.rerun) {
            options.every = 1;
        } else {
            options.every = can.defaultEvery;
            options.count = can.defaultCount;
        }
    }
    options.keeping.boardsDir =
        values.board.folder.empty() ? "" : AbsolutePath(values.board.folder);
    options.keeping.keepBoards = values.board.keep;
    options.keeping.framesDir = values.frames.empty() ? "" : AbsolutePath(values.frames);
    options.keeping.outline = values.outline;
    if (values.outline && values.frames.empty()) {
        throw UsageError("--outline", "goes with --frames DIR");
    }
    const CutSetup setup = CutSetupOf(values);
    CampaignResult result = RunCampaign(setup, options);
    // Has to be set before any report is built, because IdentityLines prints it as the options
    // line.
    result.command = ReplayArguments(values.arguments);
    // A replay recovers nothing, so there are no findings to judge and the status is 0 once the
    // image is written.
    if (!options.replayState.empty()) {
        printf("inksim cuts: wrote %s: crash state %s\n", options.emmcOut.c_str(),
               result.replayWritten.c_str());
        return 0;
    }
    fputs((options.json ? CampaignJson(setup, result) : FormatCampaign(setup, result)).c_str(),
          stdout);
    if (!values.junit.empty()) {
        WriteJunit(values.junit, CampaignJunitXml(setup, result, values.name));
    }
    WriteHtmlReport(values, CampaignPage(NamedView(CampaignViewOf(setup, result), values)));
    return result.Clean() ? 0 : 1;
}

// Works from the reports alone and opens no reader: setup and result both come out of the merge.
// From there on, output and exit status follow the same path as in CutsCommand.
int CutsMergeCommand(const Values& values) {
    for (const auto& report : values.reports) CheckInputFile("cuts-merge", report);
    // The reports are this command's inputs, so they are listed here in place of the files that
    // OutputRulesOf collects. An output named like one of them is refused, with --force too.
    const tools::OutputRules rules{values.force, values.reports};
    for (const auto& [option, path] :
         {std::pair{"--junit", values.junit}, {"--html", values.html}}) {
        if (!path.empty()) CheckOutputFile(option, path, rules);
    }
    const MergedCampaign merged = MergeCampaignReports(values.reports);
    fputs((values.json ? CampaignJson(merged.setup, merged.result)
                       : FormatCampaign(merged.setup, merged.result))
              .c_str(),
          stdout);
    if (!values.junit.empty()) {
        WriteJunit(values.junit, CampaignJunitXml(merged.setup, merged.result, values.name));
    }
    WriteHtmlReport(values,
                    CampaignPage(NamedView(CampaignViewOf(merged.setup, merged.result), values)));
    return merged.result.Clean() ? 0 : 1;
}

// The order of the steps matters: the reader is opened with the right eMMC size, then the image is
// loaded and the package put on the card, then the starts run, and only then is the eMMC saved.
// With --power-cut, PowerCutRun takes over after the checks.
int RunCommand(const Values& values) {
    CheckRun(values);
    if (!values.powerCut.empty()) return PowerCutRun(values);
    const std::vector<std::string> args = UpdaterArgs(values);
    const Toolchain toolchain = ResolveToolchain(values);
    BoardOptions boardOptions = ResolveBoard(values);
    // False without --emmc, and also for a name that does not exist yet. In that second case the
    // run starts blank, and the file is made by the save at the end.
    const bool existing = !values.emmc.empty() && Resolves(values.emmc);
    // The image's own length replaces --emmc-size and the default, so the simulated eMMC has the
    // size of the file loaded into it.
    if (existing) boardOptions.emmcBytes = FileSize(values.emmc);
    boardOptions.frames = !values.frames.empty() || !values.html.empty();
    RunSettings settings;
    settings.title = values.factory ? "factory install" : "run";
    settings.args = args;
    settings.boots = values.boots;
    settings.framesDir = values.frames.empty() ? "" : AbsolutePath(values.frames);
    settings.outline = values.outline;
    settings.timeoutSeconds = values.timeout;
    settings.maxSeconds = values.maxTime;
    settings.expectWrites = values.expectWrites;
    UsedFiles(values, toolchain, settings);

    FILE* console = ConsoleOf(values);
    // The reader is owned here until the function returns, because saving the image and reporting
    // what is kept still need it after the last start. An exception destroys it on the way out.
    const std::unique_ptr<Reader> reader =
        OpenReader(ReadersOf(values), toolchain, boardOptions, console, values.timeout);
    if (!values.quiet) fprintf(stderr, "inksim: reader: %s\n", reader->Layout().c_str());
    if (existing) reader->LoadImage(values.emmc);
    // The name on the card is cut from the updater's second argument, so the file and the argument
    // that names it cannot differ. That argument exists whenever a package is given.
    if (!values.package.empty()) {
        PutPackageOnCard(*reader, values.package,
                         settings.args[1].substr(settings.args[1].rfind('/') + 1));
    }
    // These folders can be asked for only once the reader is open, so they are filled in here and
    // not with the other settings.
    settings.scratchDir = reader->ScratchDir();
    settings.boardFolder = reader->Folder();
    settings.boardKept = values.board.keep;
    const RunRecord record = RunStarts(*reader, settings, console);
    const std::string saveTo = EmmcSavedTo(values);
    // Saved before the run is judged, so the eMMC of a run that fails its verdict is kept too. An
    // exception from RunStarts skips this line, and the file at saveTo is then not written here.
    if (!saveTo.empty()) reader->SaveImage(saveTo);
    const Kept kept = WhatIsKept(*reader, values, saveTo);
    return Finish(values, {record}, kept);
}

// The demo's page goes into its folder unless --html says where; the demo
// rewrites its own files, that one too.
int DemoCommand(Values values) {
    // The parameter is a copy, so the default page name set below does not reach the object that
    // the parser filled.
    CheckCommon(values);
    CheckOutputFolder("--dir", values.dir);
    // An empty name means either that nothing foreign was found or that --force skipped the
    // search.
    const std::string foreign = values.force ? "" : ForeignDemoEntry(values.dir);
    if (!foreign.empty()) {
        throw UsageError("--dir " + values.dir,
                         "holds " + foreign +
                             ", which is no demo's; give a new or empty folder, or --force to "
                             "write the demo's files there all the same");
    }
    // Set after CheckCommon, so the rule against replacing a file applies to an --html that was
    // given but not to this default, and the demo can be repeated in the same folder.
    if (values.html.empty()) values.html = values.dir + "/report.html";
    const Toolchain toolchain = ResolveToolchain(values);
    // The demo makes its packages with inkpkg, so one that is missing or cannot be executed ends
    // the command before RunDemo begins.
    if (access(toolchain.inkpkg.c_str(), X_OK) != 0) {
        throw InksimError(toolchain.inkpkg, "no inkpkg here; " + BuildHint(Arch::Host));
    }
    DemoOptions options;
    options.dir = AbsolutePath(values.dir);
    options.framesDir = values.frames.empty() ? "" : AbsolutePath(values.frames);
    options.outline = values.outline;
    options.board = ResolveBoard(values);
    options.readers = &ReadersOf(values);
    // A backend with a slow eMMC gets smaller sample images.
    options.smallImages = CapabilitiesOf(values).slowEmmc;
    options.timeoutSeconds = values.timeout;
    options.maxSeconds = values.maxTime;
    options.keepPictures = true;
    // Says which of two reasons applies, the lack of root or the option, since either makes the
    // board file-backed.
    if (FileBacked(values)) {
        fprintf(stderr, "inksim: %s\n",
                geteuid() != 0 ? "not root: the board is file-backed, its partitions separate files"
                               : "file-backed board: its partitions are separate files");
    }
    FILE* console = values.json ? stderr : stdout;
    Kept kept;
    // RunDemo fills kept through the pointer, so it has to finish before Finish reads that object;
    // inside one call the order of the arguments would not be fixed.
    const std::vector<RunRecord> runs = RunDemo(toolchain, options, console, &kept);
    // The card is named among the demo's files only without --card, as a folder that was given is
    // not the demo's own.
    return Finish(values, runs, kept,
                  "\ndemo folder: " + options.dir + " (packages, sample images, " +
                      (options.board.card.empty() ? "card, " : "") + "eMMC image emmc.img)\n");
}

// Shared by run and cuts. The check at parse time lets CutSetupOf test for one word only.
void AddAfterCut(CLI::App& command, Values& values) {
    command
        .add_option("--after-cut", values.afterCut,
                    "After a power cut the updater starts on every power-up (start), or only "
                    "when the reboot flag is 1 (flag)")
        ->type_name("POLICY")
        ->check(CLI::IsMember({"start", "flag"}))
        ->capture_default_str();
}

void AddName(CLI::App& command, Values& values) {
    command
        .add_option("--name", values.name,
                    "Title of the JUnit suite and of the HTML page (default: the command, the "
                    "run and the package's file name)")
        ->type_name("NAME");
}

// Binds options to fields and starts nothing. The callback fires when the parser has met this
// subcommand, and even then it only stores the work for RunInksim.
void AddRun(CLI::App& app, Values& values) {
    CLI::App* run = app.add_subcommand(
        "run", "Run the updater on a simulated reader, start after start, and report");
    run->add_option("--package", values.package, "Update package, put on the card")
        ->type_name("PKG");
    run->add_option("--emmc", values.emmc,
                    "eMMC image: used and updated when it exists, else made blank and kept")
        ->type_name("IMAGE");
    run->add_flag("--factory", values.factory,
                  "Factory mode (first argument 1), else a field update");
    run->add_option("--expect", values.expect,
                    "How the run is meant to end: finished (as an update finishes), refused (by "
                    "a keyed updater), failed, or nothing-written; another end fails it (exit 1)")
        ->type_name("END")
        ->check(CLI::IsMember({"finished", "refused", "failed", "nothing-written"}))
        ->capture_default_str();
    run->add_option("--emmc-out", values.emmcOut,
                    "Run on a copy of --emmc and write the eMMC as the run leaves it here; "
                    "--emmc stays as it is")
        ->type_name("IMAGE");
    run->add_flag("-q,--quiet", values.quiet,
                  "Print the report alone: the starts' consoles go only into the --junit and "
                  "--html files");
    run->add_flag("--expect-writes", values.expectWrites,
                  "Fail (exit 1) a run that finished without changing a byte of the eMMC, for CI "
                  "gates");
    run->add_option("--boots", values.boots,
                    "Start again after every reboot, up to N starts (default: while the reboot "
                    "flag is set)")
        ->type_name("N")
        ->check(tools::WholeNumber(1, kMaxBoots));
    AddCommonOptions(*run, values);
    AddKernelLog(*run, values);
    run->add_option("--power-cut", values.powerCut,
                    "Cut the power once, at write:N (the N-th device write or flush of the run; "
                    "sandbox) or time:SECONDS, then start again as the reader does; the report "
                    "compares the end with an uncut run's")
        ->type_name("WHEN");
    AddAfterCut(*run, values);
    AddName(*run, values);
    run->add_option("--block-log", values.blockLog,
                    "With --board: write the journal of every block request the board's kernel "
                    "makes of the eMMC, all starts in order, to this file (docs/BOARD.md)")
        ->type_name("FILE");
    // A positional argument, so a stray word without "--" lands here as well. CheckRun therefore
    // looks at the separator before it suggests --package.
    run->add_option("updater-args", values.updaterArgs,
                    "The updater's own arguments, after --, instead of --package")
        ->type_name("ARG");
    run->callback([&] {
        values.command = "run";
        values.run = [&] { return RunCommand(values); };
    });
}

// Here --emmc is required, since all cuts start from the same eMMC. The file itself may be missing
// when --emmc-size is given as well, as CutsCommand checks.
void AddCuts(CLI::App& app, Values& values) {
    CLI::App* cuts = app.add_subcommand(
        "cuts", "A campaign of power cuts, each from the same eMMC, against the uncut run");
    AddCommonOptions(*cuts, values);
    cuts->add_option("--package", values.package, "Update package, put on the card")
        ->type_name("PKG")
        ->required();
    cuts->add_flag("--factory", values.factory, "Factory mode (first argument 1)");
    cuts->add_option("--emmc", values.emmc,
                     "eMMC image every run starts from (left unchanged); blank when missing")
        ->type_name("IMAGE")
        ->required();
    // The lower bound of 1, here and for --count, leaves 0 free to mean not given.
    cuts->add_option("--every", values.campaign.every,
                     "A cut at every K-th device write or flush (default 1; on the board: block "
                     "write or flush), or every K seconds (--board --rerun)")
        ->type_name("K")
        ->check(tools::WholeNumber(1, kMaxBoots));
    cuts->add_option("--count", values.campaign.count,
                     "This many cuts at random points instead (--board --rerun: default 3)")
        ->type_name("N")
        ->check(tools::WholeNumber(1, kMaxBoots));
    cuts->add_option("--seed", values.campaign.seed, "Seed of the random points")
        ->type_name("S")
        ->capture_default_str();
    cuts->add_option("--jobs", values.campaign.jobs, "Boards side by side (default: one per core)")
        ->type_name("J")
        ->check(tools::WholeNumber(1, 1024));
    cuts->add_option("--boots", values.boots, "As for run: up to N starts after every reboot")
        ->type_name("N")
        ->check(tools::WholeNumber(1, kMaxBoots));
    // No check is attached, because what is allowed depends on the backend. StatesOf parses the
    // text once --board is known.
    cuts->add_option("--states", values.states,
                     "Crash states per cut: lost (every unflushed write lost), bounded (sandbox's "
                     "default: also each alone, each prefix, the cut write torn), random:N, prefix "
                     "(board's default and only: every write before the cut, the one at it torn "
                     "at each sector)")
        ->type_name("WHICH:{lost,bounded,random:N,prefix}");
    cuts->add_flag("--rerun", values.campaign.rerun,
                   "Each cut a real run up to it, in place of crash states built from the "
                   "uncut run's record (the state \"lost\" only; on the board: timed cuts)");
    cuts->add_option("--depth", values.campaign.depth,
                     "2: also a cut at every device write and flush of each crash state's first "
                     "recovery start")
        ->type_name("D")
        ->check(tools::WholeNumber(1, 2))
        ->capture_default_str();
    cuts->add_option("--max-states", values.campaign.maxStates,
                     "With --depth 2: at most this many crash states of the cuts during recovery")
        ->type_name("N")
        ->check(tools::WholeNumber(1, 100000000))
        ->capture_default_str();
    cuts->add_flag("--no-memo", values.noMemo,
                   "Run every crash state's recovery, also where its first start would repeat "
                   "one already run");
    cuts->add_option("--replay", values.campaign.replayState,
                     "Write the eMMC of this crash state (S7, or its hash) to --emmc-out and "
                     "recover nothing")
        ->type_name("STATE");
    // Bound to the campaign's own field and not to the emmcOut that run uses, so the rules for
    // saving a run's eMMC do not see it.
    cuts->add_option("--emmc-out", values.campaign.emmcOut, "Where --replay writes the eMMC")
        ->type_name("IMAGE");
    AddAfterCut(*cuts, values);
    AddName(*cuts, values);
    cuts->add_option("--shard", values.shard,
                     "Run the K-th of N interleaved shares of the cuts (for instance 2/4), for a "
                     "CI job of N; inksim cuts-merge joins their --json reports")
        ->type_name("K/N");
    cuts->callback([&] {
        values.command = "cuts";
        values.run = [&] { return CutsCommand(values); };
    });
}

// Lists its few options itself instead of calling AddCommonOptions, since no updater runs and
// options for toolchain or board would mean nothing.
void AddCutsMerge(CLI::App& app, Values& values) {
    CLI::App* merge = app.add_subcommand(
        "cuts-merge", "Join the --json reports of a campaign's shards (cuts --shard K/N) into one");
    merge->add_option("reports", values.reports, "The shards' reports, every shard once")
        ->type_name("REPORT")
        ->required();
    merge->add_flag("--json", values.json, "Print the joined report as JSON");
    merge
        ->add_option("--junit", values.junit,
                     "Also write the joined report as JUnit XML to this file, for CI systems")
        ->type_name("FILE");
    merge
        ->add_option("--html", values.html,
                     "Also write the joined report as one self-contained HTML page to this file")
        ->type_name("FILE");
    merge->add_flag("--force", values.force, "Replace the --junit or --html file when it exists");
    AddName(*merge, values);
    merge->callback([&] {
        values.command = "cuts-merge";
        values.run = [&] { return CutsMergeCommand(values); };
    });
}

void AddDemo(CLI::App& app, Values& values) {
    CLI::App* demo = app.add_subcommand(
        "demo",
        "Sample images and packages, a blank eMMC, a factory install, then a field update "
        "through its mid-update reboot");
    AddCommonOptions(*demo, values);
    AddKernelLog(*demo, values);
    demo->add_option("--dir", values.dir, "Folder for the demo's files")
        ->capture_default_str()
        ->type_name("DIR");
    // Only demo offers this option; for the other commands the field stays empty and CheckCommon
    // passes over it.
    demo->add_option("--inkpkg", values.toolchain.inkpkg, "The inkpkg that makes the packages")
        ->type_name("PATH");
    demo->callback([&] {
        values.command = "demo";
        values.run = [&] { return DemoCommand(values); };
    });
}

// cuts-merge lays out no board: nothing to give back.
int Stopped(int signal, const std::string& command) {
    const char* given = command == "cuts-merge" ? "" : "; the board was given back";
    if (signal == SIGPIPE) {
        fprintf(stderr, "inksim: stopped: its output was closed (the reader of the pipe ended)%s\n",
                given);
    } else {
        fprintf(stderr, "inksim: stopped by signal %d%s\n", signal, given);
    }
    // The shell's convention for a process ended by a signal: SIGINT, number 2, gives 130, and
    // SIGPIPE, 13 on Linux, gives 141.
    return 128 + signal;
}

// Both RunInksim and InksimCommandLine build from here, so the options that are listed are the
// ones that are parsed. The app keeps references into values, which must therefore live at least
// as long as it is used.
void BuildCommandLine(CLI::App& app, Values& values) {
    app.name("inksim");
    app.description("Run the real updater on a simulated reader and see its panel.");
    // A command line without a subcommand is refused, so RunInksim does not reach an empty
    // values.run that way.
    app.require_subcommand(1);
    app.set_version_flag("--version", tools::VersionLine("inksim"),
                         "Print the version and the commit inksim was built from");
    AddBoardFlag(app, values);
    AddRun(app, values);
    AddCuts(app, values);
    AddCutsMerge(app, values);
    AddDemo(app, values);
    tools::AddHelpCommand(app);
}

}  // namespace

// Builds the command line only to list it. No arguments are parsed, so no callback fires, and
// values serves just as something to bind to.
std::vector<tools::CommandOptions> InksimCommandLine() {
    CLI::App app;
    Values values;
    BuildCommandLine(app, values);
    return tools::ListCommandLine(app);
}

// Parsing comes first and can end the call with a status of its own. Only after it are stop
// signals caught and the stored command run, inside the handlers that turn exceptions into exit
// statuses.
int RunInksim(const std::vector<std::string>& args) {
    CLI::App app;
    Values values;
    // The parser takes "--" as a separator and does not hand it on, so it has to be looked for in
    // the raw words.
    values.separator = std::find(args.begin(), args.end(), "--") != args.end();
    values.arguments = args;
    // Taken before the command does any work, so that the reports carry the time inksim began and
    // not the time they were written.
    values.stamp = StampNow();
    BuildCommandLine(app, values);
    // The condition asks whether there is a status, not whether it is nonzero, so a 0 from the
    // parser ends the call as well.
    if (const auto status = tools::ParseCommandLine(app, args, std::cout, std::cerr, 2)) {
        return *status;
    }
    CatchStopSignals();
    try {
        const int status = values.run();
        // A stop that came after the last start (a closed pipe under the
        // report) ends inksim as one that came during it.
        ThrowIfStopping();
        return status;
    } catch (const UsageError& e) {
        // Handlers are tried from top to bottom. The one for std::exception has to stay last,
        // since it would take every type above it that derives from it, and with it that type's
        // own message and status.
        fprintf(stderr, "inksim: %s\n", e.what());
        return 2;
    } catch (const inkflash::host::Error& e) {
        fprintf(stderr, "inksim: %s\n", e.what());
        return 1;
    } catch (const Interrupted& stop) {
        // The command's name goes along because a stopped cuts-merge had no board to give back,
        // and the message depends on that.
        return Stopped(stop.signal, values.command);
    } catch (const CampaignOver& over) {
        fprintf(stderr,
                "inksim: cuts: --max-time %g ended the campaign before its last cut; no report "
                "was written, the boards were given back\n",
                over.seconds);
        return 1;
    } catch (const std::exception& e) {
        // Caught so that the boards on the way out are given back.
        fprintf(stderr, "inksim: %s\n", e.what());
        return 1;
    }
}

}  // namespace inksim
