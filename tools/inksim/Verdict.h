// Whether a run finished the way an update finishes: the last start shows
// the end banner, and no start shows one of the updater's error texts, was
// killed, or was the last only because a start limit ended the run.
#pragma once

#include <string>

#include "tools/inksim/Starts.h"

namespace inksim {

// The console's first line that is one of the updater's error texts
// ("!!!!!!!!!  ERROR : data not same !!!!!", "usage: ..."), or "".
std::string FirstErrorText(const std::string& console);
// The console end banner's "The End" line is in it.
bool ShowsEndBanner(const std::string& console);

// What went wrong in this start ("start 2 was killed by signal 9"), or "".
// `timeoutSeconds` is the time limit it had, 0 when not known.
std::string StartProblem(const StartRecord& start, double timeoutSeconds = 0);

// What kind of problem a start shows, for CI systems that group failures:
// "updater-error", "killed", "time-limit", "max-time"; "" when none.
std::string StartProblemType(const StartRecord& start);

// What the start's ending means, in the updater's own terms: its normal
// ends all exit 1 ("the normal end of a factory install: the end banner,
// the LED at 3, no reboot; the updater always exits 1 there").
std::string StartMeaning(const StartRecord& start, const RunSettings& settings);

struct Verdict {
    bool finished = false;
    // No start changed a byte of the eMMC: a run that ended as designed on a
    // package with nothing in it, or one that was refused.
    bool nothingWritten = false;
    // Finished, and wrote something where the run expects writes.
    bool passed = false;
    std::string why;  // one line; empty when passed
    // The kind of `why`: a start's problem type, or "start-limit",
    // "no-end-banner", "not-refused", "no-start", "nothing-written".
    std::string type;
};

Verdict JudgeRun(const RunRecord& run);

// For a field update that failed on an eMMC with no partition table because
// the file system image had no partition to go to: the line that says so and
// what to run first; else "" (a failure of another cause gets no such hint).
std::string BlankEmmcHint(const RunRecord& run);

}  // namespace inksim
