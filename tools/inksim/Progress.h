// What a campaign tells on standard error while it runs: before the cuts, how
// many it will run and about how long that takes; then a line with the cuts
// done and an estimate of the time left, on a terminal after every cut (one
// line, written over), elsewhere (a CI log, a pipe) at most every ten
// seconds, so that a long campaign is never silent and never floods a log.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace inksim {

// "about 11 min", "about 40 s", "about 2.5 h".
std::string AboutDuration(double seconds);

// The line before the cuts: "inksim cuts: 638 cuts to run (shard 1/4 of 2552
// cuts), 15 boards side by side; about 3 min (the uncut run took 3.9 s)".
std::string CutsIntro(size_t cuts, size_t cutsInAll, const std::string& shard, int jobs,
                      double uncutSeconds);

class CutProgress {
  public:
    // `now`: seconds of a steady clock (tests give their own).
    CutProgress(FILE* out, size_t total, bool terminal, std::function<double()> now = {});
    // One cut finished; called by one thread at a time.
    void CutDone(bool clean);
    // Crash states recovered: the cuts all of whose states are done, those
    // of them with violations, and the states done of all (the time left
    // comes from the states still to recover).
    void Progressed(size_t cutsDone, size_t withViolations, size_t statesDone, size_t statesTotal);
    // The end of the cuts: a terminal's line is ended.
    void Finish();

    static constexpr double kLogInterval = 10;

  private:
    std::string Line() const;
    void Show();

    FILE* m_out;
    size_t m_total;
    bool m_terminal;
    std::function<double()> m_now;
    double m_began;
    double m_lastLine;
    size_t m_done = 0;
    size_t m_withViolations = 0;
    size_t m_workDone = 0, m_workTotal = 0;  // crash states; 0: the cuts are the work
};

}  // namespace inksim
