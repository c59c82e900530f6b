/*
 * Arms a planned power cut on a backend and reports, after each start, whether it struck and what
 * was lost. ArmPowerCut checks and resets, StartTimeLimit shortens a start so that a time cut
 * falls due, and AfterModelledStart or AfterCutStart books the seconds used and fills in the
 * result. The seconds add up over all starts of a run, and once m_cutDone is set no further cut is
 * reported. The sandbox leaves write cuts to the power model and makes time cuts by its time
 * limit; the emulated board has time cuts only.
 */
#include "tools/inksim/PowerCut.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/BoardPaths.h"
#include "common/ModuleKinds.h"
#include "fault/PowerModel.h"
#include "tools/inksim/Backend.h"
#include "tools/inksim/EmulatedBoard.h"
#include "tools/inksim/Files.h"
#include "tools/inksim/InksimError.h"
#include "tools/inksim/SandboxBackend.h"
#include "tools/inksim/Subprocess.h"

namespace inksim {
namespace {

namespace power = inkflash::fault::power;

// Two decimals with trailing zeros removed: 1.50 gives "1.5" and 10.00 gives "10". The zeros
// before the point are kept, because the point stops the loop.
std::string Seconds(double seconds) {
    char text[32];
    snprintf(text, sizeof text, "%.2f", seconds);
    std::string s = text;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
}

// For a write the text runs like "device write 7 of the run (512 bytes at byte 1024 of PATH, by
// PROGRAM)"; other operations name the path alone.
std::string DescribeCut(const power::CutRecord& cut) {
    std::string text = "device " + cut.op + " " + std::to_string(cut.event) + " of the run (";
    if (cut.op == "write") {
        text += std::to_string(cut.bytes) + " bytes at byte " + std::to_string(cut.position) +
                " of " + cut.path;
    } else {
        text += cut.path;
    }
    return text + ", by " + cut.program + ")";
}

// Seconds of the run left before a time cut; 0 when none is due.
double TimeLeft(const PowerCutPlan& plan, bool done, double used) {
    if (plan.kind != PowerCutPlan::Kind::Time || done) return 0;
    // A plan of 5 s with 3.2 used leaves 1.8. Once the time is used up the answer is a millisecond
    // and not 0, which would mean that no cut is due.
    return plan.seconds > used ? plan.seconds - used : 0.001;
}

}  // namespace

std::string PowerCutPlan::Describe() const {
    switch (kind) {
        case Kind::Write:
            return "write " + std::to_string(write);
        case Kind::Time:
            return "time " + Seconds(seconds) + " s";
        case Kind::None:
            break;
    }
    return "none";
}

PowerCutPlan ParsePowerCut(const std::string& text, const std::string& option) {
    const size_t colon = text.find(':');
    // Without a colon the whole text is the kind and the value is empty, so a bare "write" ends in
    // the usage error below.
    const std::string kind = text.substr(0, colon);
    const std::string value = colon == std::string::npos ? "" : text.substr(colon + 1);
    char* end = nullptr;
    PowerCutPlan plan;
    if (kind == "write" && !value.empty()) {
        plan.kind = PowerCutPlan::Kind::Write;
        plan.write = std::strtoll(value.c_str(), &end, 10);
        // The number must run to the end of the text: "write:3x" stops at the x and "write:0"
        // fails the range, so both fall through to the throw.
        if (*end == '\0' && plan.write > 0) return plan;
    } else if (kind == "time" && !value.empty()) {
        plan.kind = PowerCutPlan::Kind::Time;
        plan.seconds = std::strtod(value.c_str(), &end);
        if (*end == '\0' && plan.seconds > 0) return plan;
    }
    throw UsageError(option, "'" + text + "' is not write:N (N from 1) or time:SECONDS");
}

// The answer of a backend with no way of its own to cut power: it refuses, so a requested cut is
// not silently left out.
void Backend::ArmPowerCut(const PowerCutPlan& /*plan*/) {
    throw InksimError("--power-cut", "this reader cannot cut power");
}

void Reader::LoadOverlay(const std::string& /*base*/, const std::string& overlay) {
    throw InksimError(overlay, "this reader cannot serve its eMMC through an overlay");
}

void Reader::SetRebootFlag(const std::string& /*value*/) {
    throw InksimError("crash states", "this reader cannot start from a crash state");
}

// ---- The device sandbox: the power model preloaded into the updater ----

void SandboxBackend::ArmPowerCut(const PowerCutPlan& plan) {
    // The pieces are checked before anything is written to the board, so a missing one fails early
    // and with a hint how to build it.
    for (const auto* piece : {&m_toolchain.powerPreload, &m_toolchain.hostPowerPreload}) {
        if (access(piece->c_str(), R_OK) != 0) {
            throw InksimError(*piece,
                              "no power model preload here; " + BuildHint(m_toolchain.arch));
        }
    }
    if (access(m_toolchain.powerTool.c_str(), X_OK) != 0) {
        throw InksimError(m_toolchain.powerTool,
                          "no power-model tool here; " + BuildHint(Arch::Host));
    }
    const std::string folder = m_board.Path(kPowerModelFolder);
    MakeFolders(folder);
    power::Config config;
    config.cached = {inkflash::kWholeEmmc, inkflash::kFatPartition, inkflash::kFileSystemPartition};
    // Only a write cut goes into the model's configuration; for a time cut the model just keeps
    // track of unflushed writes.
    if (plan.kind == PowerCutPlan::Kind::Write) config.cutAt = plan.write;
    config.record = m_recordWrites;
    config.recordReads = m_recordReads;
    config.attribute = inkflash::kRebootFlagAttribute;
    power::Prepare(folder, config);
    // What the updater does after asking for the reboot may not happen on a reader.
    WriteFile(m_board.Path(kRebootEndsStart), "");
    m_cut = plan;
    // Set for a plan of kind None as well: the run then has the model, with its lost writes and
    // its record, but no cut. Arming again starts the count of seconds afresh.
    m_modelled = true;
    m_cutDone = false;
    m_secondsUsed = 0;
}

std::string SandboxBackend::WriteRecord() const {
    return m_modelled && m_recordWrites ? m_board.Path(kPowerModelFolder) + "/record" : "";
}

void SandboxBackend::SetRebootFlag(const std::string& value) {
    WriteFile(m_board.Path(inkflash::kRebootFlagAttribute), value + "\n");
}

// The mark separates the starts in the record and carries the reboot flag as it stands now, so it
// must be set before the start that it announces.
void SandboxBackend::MarkStart() {
    if (!m_modelled || !m_recordWrites) return;
    power::AppendStartMark(m_board.Path(kPowerModelFolder),
                           m_board.ReadAttribute(inkflash::kRebootFlagAttribute));
}

// The reboot stand-in ended the start: the updater was killed with it.
void SandboxBackend::TakeRebootEnding(StartEnding& ending) {
    const std::string mark = m_board.Path(kRebootEndedStart);
    if (!Resolves(mark)) return;
    (void)unlink(mark.c_str());
    ending.endedByReboot = true;
    ending.exitStatus = -1;
}

// -1 says that there is no model, as against 0 for a model that has seen no event yet.
int64_t SandboxBackend::PowerEvents() const {
    return m_modelled ? power::EventsSoFar(m_board.Path(kPowerModelFolder)) : -1;
}

Toolchain SandboxBackend::StartToolchain() const {
    if (!m_modelled) return m_toolchain;
    // A copy, so the backend's own toolchain stays without the model. The model's preload goes
    // before the ordinary one in the list.
    Toolchain t = m_toolchain;
    t.preload = m_toolchain.powerPreload + ":" + m_toolchain.preload;
    t.environment.push_back(std::string(power::kFolderVariable) + "=" + kPowerModelFolder);
    t.environment.push_back(std::string(power::kChildPreloadVariable) + "=" +
                            m_toolchain.hostPowerPreload);
    return t;
}

// The shorter of the two limits: with a timeout of 60 s, a cut at 5 s and 2 s used, the start gets
// 3 s.
double SandboxBackend::StartTimeLimit() const {
    const double left = TimeLeft(m_cut, m_cutDone, m_secondsUsed);
    return left > 0 && left < m_timeoutSeconds ? left : m_timeoutSeconds;
}

// The power comes back (or the board rebooted): what no flush made durable
// is gone, and a cut of this start shows in the model's cut file.
void SandboxBackend::AfterModelledStart(double seconds, StartResult& result) {
    if (!m_modelled) return;
    // Worked out before the seconds are added, as TimeLeft must give what it gave when the limit
    // was set. With a cut at 100 s and a timeout of 60 s, a first start that runs out is a plain
    // timeout; in the second 40 s are left, and running out is the cut.
    const bool timeCut = result.ending.timedOut && TimeLeft(m_cut, m_cutDone, m_secondsUsed) > 0 &&
                         TimeLeft(m_cut, m_cutDone, m_secondsUsed) < m_timeoutSeconds;
    m_secondsUsed += seconds;
    // Run after every modelled start, cut or not, since a reboot drops unflushed writes too. The
    // tool's output is read as the number lost.
    const std::string lost = RunChecked({m_toolchain.sandbox, m_board.Root(), "--",
                                         m_toolchain.powerTool, "lose", kPowerModelFolder});
    const int64_t lostNow = std::strtoll(lost.c_str(), nullptr, 10);
    result.unmodelledWrites = power::TakeUnmodelled(m_board.Path(kPowerModelFolder));
    power::CutRecord cut;
    // The m_cutDone test keeps a cut already reported from being counted again after a later
    // start.
    if (!m_cutDone && power::ReadCut(m_board.Path(kPowerModelFolder), cut)) {
        result.powerCut = {true, DescribeCut(cut), cut.lost};
        result.writesLostAtEnd = lostNow;
    } else if (timeCut) {
        result.powerCut = {true, "second " + Seconds(m_cut.seconds) + " of the run", lostNow};
        // The limit was hit on purpose, so the start must not count as one that hung.
        result.ending.timedOut = false;
    } else {
        result.writesLostAtEnd = lostNow;
        // Leaves before the cut is marked done, so it can still strike in a later start.
        return;
    }
    m_cutDone = true;
    result.ending.powerCut = true;
}

// ---- The emulated board: qemu stopped at the moment ----

void EmulatedBoardBackend::ArmPowerCut(const PowerCutPlan& plan) {
    if (plan.kind == PowerCutPlan::Kind::Write) {
        throw InksimError("--power-cut",
                          "the emulated board cuts by time only (time:SECONDS); a cut at a "
                          "device write needs the sandbox's power model");
    }
    m_cut = plan;
    m_cutDone = false;
    m_secondsUsed = 0;
}

double EmulatedBoardBackend::StartTimeLimit() const {
    const double left = TimeLeft(m_cut, m_cutDone, m_secondsUsed);
    // 0 means that no cut falls within this start; the sandbox's version returns the ordinary
    // timeout there.
    return left > 0 && left < m_timeoutSeconds ? left : 0;
}

void EmulatedBoardBackend::AfterCutStart(double seconds, bool cut, StartResult& result) {
    // Counted for uncut starts too, since the planned second is one of the whole run.
    m_secondsUsed += seconds;
    if (!cut) return;
    m_cutDone = true;
    result.ending.powerCut = true;
    result.ending.timedOut = false;
    // -1 for the writes lost: no power model runs here that could count them.
    result.powerCut = {true, "second " + Seconds(m_cut.seconds) + " of the run", -1};
}

}  // namespace inksim
