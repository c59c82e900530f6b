// Running the sandbox, make-board, inkpkg and the host's tools (host/Process.h):
// standard output and standard error on one pipe (as on a console),
// optionally echoed as it comes, and a time limit.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace inksim {

struct SubprocessResult {
    int exitStatus = -1;  // -1 when it did not exit
    bool signalled = false;
    int signal = 0;
    bool timedOut = false;
    std::string output;        // stdout and stderr as they were interleaved
    bool runTimeOver = false;  // ended because the run's RunClock ran out

    bool Succeeded() const { return exitStatus == 0; }
    // "exit 1", "signal 9", "killed at the time limit"
    std::string Describe() const;
};

struct SubprocessOptions {
    FILE* echo = nullptr;       // where the output also goes as it comes
    double timeoutSeconds = 0;  // 0: none
    // NAME=VALUE set or replaced in the child's environment.
    std::vector<std::string> environment;
    // Runs to its end even when inksim is asked to stop: giving a board back.
    bool evenWhenStopping = false;
    // Ended when this thread's RunClock runs out (a start of the updater).
    bool endsWithTheRun = false;
};

// The time a whole run may take (--max-time), for the starts that this
// thread runs while the object lives.
class RunClock {
  public:
    explicit RunClock(double seconds);
    ~RunClock();
    RunClock(const RunClock&) = delete;
    RunClock& operator=(const RunClock&) = delete;
    // This thread's run has used up its time.
    static bool Over();
    double Seconds() const;

  private:
    double m_began;
    double m_previousDeadline;
};

// argv[0] is looked up on PATH. Standard input is /dev/null. The child gets
// its own process group, so that a time limit or an interruption of inksim
// ends all of it. Throws InksimError when it cannot be started, and
// Interrupted when inksim is asked to stop while it runs.
SubprocessResult RunSubprocess(const std::vector<std::string>& argv,
                               const SubprocessOptions& options = {});

// The same, but a failure (no exit 0) throws InksimError with the output.
std::string RunChecked(const std::vector<std::string>& argv, const SubprocessOptions& options = {});

// SIGINT, SIGTERM, SIGHUP and SIGPIPE (a write to a closed output pipe) make
// the running child stop and the call throw Interrupted, so that boards are
// given back on the way out.
void CatchStopSignals();
bool StopRequested();
// Throws Interrupted when inksim is asked to stop.
void ThrowIfStopping();
struct Interrupted {
    int signal;
};

// A campaign's --max-time: from now, `seconds` for all of it; a run begun
// within it gets what is left (SecondsLeft), and CheckGoingOn throws
// CampaignOver once it is spent (and Interrupted when inksim is asked to stop).
void BoundCampaign(double seconds);
double SecondsLeft();
void CheckGoingOn();
struct CampaignOver {
    double seconds;
};

}  // namespace inksim
