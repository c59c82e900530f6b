/*
 * Builds the text a cut campaign shows while it runs and decides when a progress line goes out.
 * CutDone adds a single cut to the counts, while Progressed replaces them with totals; both end in
 * Show, which takes its text from Line. Times come from one injectable clock, so the elapsed time,
 * the estimate and the spacing of log lines agree.
 */
#include "tools/inksim/Progress.h"

#include <chrono>
#include <cmath>

namespace inksim {
namespace {

double SteadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string Plural(size_t n, const std::string& noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

}  // namespace

std::string AboutDuration(double seconds) {
    char text[32];
    // Seconds are rounded up, so 0.2 s reads "about 1 s". From 90 s on the unit is minutes, so 100
    // s reads "about 2 min", and from 5400 s it is hours.
    if (seconds < 90) {
        snprintf(text, sizeof text, "about %.0f s", std::ceil(seconds));
    } else if (seconds < 90 * 60) {
        snprintf(text, sizeof text, "about %.0f min", std::round(seconds / 60));
    } else {
        snprintf(text, sizeof text, "about %.1f h", seconds / 3600);
    }
    return text;
}

std::string CutsIntro(size_t cuts, size_t cutsInAll, const std::string& shard, int jobs,
                      double uncutSeconds) {
    // With 638 cuts, an uncut run of 3.9 s and 15 boards, the estimate is 638 * 3.9 / 15 = 165.9
    // s, shown as "about 3 min". A job count of zero or less divides by 1.
    char took[32];
    snprintf(took, sizeof took, "%.1f", uncutSeconds);
    // Each cut is a run of its own, a little longer than the uncut one for
    // the starts that recover.
    const double estimate = uncutSeconds * static_cast<double>(cuts) / (jobs > 0 ? jobs : 1);
    return "inksim cuts: " + Plural(cuts, "cut") + " to run" +
           (shard.empty() ? "" : " (shard " + shard + " of " + Plural(cutsInAll, "cut") + ")") +
           ", " + Plural(static_cast<size_t>(jobs), "board") + " side by side; " +
           AboutDuration(estimate) + " (the uncut run took " + took + " s)\n";
}

// m_now must be set before m_began, which calls it; the order of the member declarations sees to
// that. m_lastLine starts at the same moment, so a log gets its first line only after a full
// interval.
CutProgress::CutProgress(FILE* out, size_t total, bool terminal, std::function<double()> now)
    : m_out(out),
      m_total(total),
      m_terminal(terminal),
      m_now(now ? std::move(now) : SteadySeconds),
      m_began(m_now()),
      m_lastLine(m_began) {}

std::string CutProgress::Line() const {
    const double elapsed = m_now() - m_began;
    const size_t done = m_workTotal > 0 ? m_workDone : m_done;
    const size_t total = m_workTotal > 0 ? m_workTotal : m_total;
    // With 20 of 80 states done in 30 s, the 60 left are put at 30 / 20 * 60 = 90 s. Nothing done
    // gives 0 instead of a division by zero.
    const double left = done == 0 ? 0 : elapsed / static_cast<double>(done) * double(total - done);
    char took[32];
    snprintf(took, sizeof took, "%.0f", elapsed);
    return "inksim cuts: " + std::to_string(m_done) + " of " + Plural(m_total, "cut") + " done, " +
           std::to_string(m_withViolations) + " with violations, " + took + " s; " +
           (m_done == m_total ? "done" : AboutDuration(left) + " left");
}

void CutProgress::CutDone(bool clean) {
    ++m_done;
    if (!clean) ++m_withViolations;
    Show();
}

void CutProgress::Progressed(size_t cutsDone, size_t withViolations, size_t statesDone,
                             size_t statesTotal) {
    m_done = cutsDone;
    m_withViolations = withViolations;
    m_workDone = statesDone;
    m_workTotal = statesTotal;
    Show();
}

void CutProgress::Show() {
    if (m_out == nullptr) return;
    if (m_terminal) {
        fprintf(m_out, "\r%s", Line().c_str());
    } else if (m_now() - m_lastLine >= kLogInterval) {
        m_lastLine = m_now();
        fprintf(m_out, "%s\n", Line().c_str());
    } else {
        return;
    }
    fflush(m_out);
}

void CutProgress::Finish() {
    // Show writes a terminal's line without a newline, so one is owed here only if a cut was
    // counted.
    if (m_out != nullptr && m_terminal && m_done > 0) fprintf(m_out, "\n");
}

}  // namespace inksim
