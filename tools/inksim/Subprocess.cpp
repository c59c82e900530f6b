/*
 * Runs a child program to its end and turns the outcome into a result, an InksimError or
 * Interrupted. Three things can cut work short: a stop signal noted in a process-wide flag, the
 * calling thread's RunClock, and a campaign deadline shared by all threads. RunSubprocess hands
 * the first two to RunProcess as a predicate, while the campaign deadline acts only where
 * SecondsLeft or CheckGoingOn is called.
 */
#include "tools/inksim/Subprocess.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <limits>

#include "host/Process.h"
#include "tools/inksim/InksimError.h"

namespace inksim {
namespace {

// A handler may portably write only a type like this one. Signal numbers are positive, so 0 can
// mean that none came.
volatile sig_atomic_t g_stopSignal = 0;

void OnStopSignal(int signal) {
    g_stopSignal = signal;
}

// Seconds of the steady clock; 0 in g_deadline: no run clock.
double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

thread_local double g_deadline = 0;

void StartFailure(const std::vector<std::string>& argv, const inkflash::host::ProcessResult& r) {
    if (r.failedCall == "pipe") throw InksimError("pipe", SystemReason(r.startError));
    throw InksimError(argv.empty() ? "" : argv[0], "cannot start: " + SystemReason(r.startError));
}

}  // namespace

std::string SubprocessResult::Describe() const {
    if (timedOut) return "killed at the time limit";
    if (signalled) return "signal " + std::to_string(signal);
    return "exit " + std::to_string(exitStatus);
}

SubprocessResult RunSubprocess(const std::vector<std::string>& argv,
                               const SubprocessOptions& options) {
    inkflash::host::ProcessOptions run;
    run.environmentChanges = options.environment;
    run.oneOutput = true;
    run.echo = options.echo;
    run.timeoutSeconds = options.timeoutSeconds;
    if (!options.evenWhenStopping) run.stopRequested = StopRequested;
    // Replaces the predicate set above, so it has to test the stop signal as well as the clock.
    if (options.endsWithTheRun)
        run.stopRequested = [] { return StopRequested() || RunClock::Over(); };
    const inkflash::host::ProcessResult r = inkflash::host::RunProcess(argv, run);
    // Comes before the result is looked at, so an interrupted child surfaces as Interrupted and
    // not as a failed start or an ordinary ending.
    if (!options.evenWhenStopping) ThrowIfStopping();
    if (!r.failedCall.empty()) StartFailure(argv, r);
    SubprocessResult result;
    result.exitStatus = r.exitStatus;
    result.signalled = r.signalled;
    result.signal = r.signal;
    result.timedOut = r.timedOut;
    result.output = r.out;
    result.runTimeOver = r.stopped && options.endsWithTheRun;
    return result;
}

// Clocks nest on one thread: each keeps the deadline it replaces and its destructor puts that
// back, so they must end in reverse order.
RunClock::RunClock(double seconds) : m_began(Now()), m_previousDeadline(g_deadline) {
    g_deadline = m_began + seconds;
}

RunClock::~RunClock() {
    g_deadline = m_previousDeadline;
}

bool RunClock::Over() {
    return g_deadline > 0 && Now() >= g_deadline;
}

double RunClock::Seconds() const {
    return Now() - m_began;
}

std::string RunChecked(const std::vector<std::string>& argv, const SubprocessOptions& options) {
    SubprocessResult result = RunSubprocess(argv, options);
    if (!result.Succeeded()) {
        throw InksimError(inkflash::host::CommandLine(argv),
                          result.Describe() + (result.output.empty() ? "" : "\n") + result.output);
    }
    return result.output;
}

void CatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // A write into a closed pipe fails with EPIPE and stops inksim the same way,
    // so the board is given back rather than left behind by SIGPIPE's default.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(s, &action, nullptr);
}

bool StopRequested() {
    return g_stopSignal != 0;
}

void ThrowIfStopping() {
    if (g_stopSignal != 0) throw Interrupted{g_stopSignal};
}

namespace {
std::atomic<double> g_campaignDeadline{0};
std::atomic<double> g_campaignSeconds{0};
}  // namespace

void BoundCampaign(double seconds) {
    // Stored before the deadline, so a thread that sees the new deadline spent also reports the
    // matching length in CampaignOver.
    g_campaignSeconds = seconds;
    g_campaignDeadline = Now() + seconds;
}

double SecondsLeft() {
    // Read once, so the test and the subtraction use the same value. Without a campaign the answer
    // is infinity, and CheckGoingOn then reacts to stop signals alone.
    const double deadline = g_campaignDeadline;
    return deadline > 0 ? deadline - Now() : std::numeric_limits<double>::infinity();
}

void CheckGoingOn() {
    ThrowIfStopping();
    if (SecondsLeft() <= 0) throw CampaignOver{g_campaignSeconds};
}

}  // namespace inksim
