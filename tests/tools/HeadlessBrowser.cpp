/*
 * Runs Chromium once per call on a local page and turns the finished process into a result. Both
 * entry points go through RunBrowser, which adds the shared options, the time limit and a profile
 * that it removes afterwards. Standard output carries the DOM; standard error carries the log from
 * which console lines are picked.
 */
#include "tests/tools/HeadlessBrowser.h"

#include <unistd.h>

#include <atomic>
#include <sstream>

#include "host/Files.h"
#include "host/Process.h"

namespace inksim_test {
namespace {

using inkflash::host::ProcessOptions;
using inkflash::host::ProcessResult;
using inkflash::host::RunProcess;

// Rendering a page of a few hundred kilobytes takes about a second.
constexpr double kBrowserSeconds = 60;

// The process id separates test programs that share `scratch`, and the atomic counter separates
// calls within one, as in chromium-profile-1234-0 and then -1.
std::string FreshProfile(const std::string& scratch) {
    static std::atomic<int> count{0};
    return scratch + "/chromium-profile-" + std::to_string(getpid()) + "-" +
           std::to_string(count++);
}

// The profile goes with the run.
ProcessResult RunBrowser(const std::vector<std::string>& options, const std::string& page,
                         const std::string& scratch) {
    const std::string profile = FreshProfile(scratch);
    // As root Chromium runs only without its sandbox; no GPU on a CI machine.
    std::vector<std::string> argv{ChromiumProgram(), "--headless",
                                  "--no-sandbox",    "--disable-gpu",
                                  "--no-first-run",  "--enable-logging=stderr",
                                  "--v=0",           "--user-data-dir=" + profile};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("file://" + page);
    ProcessOptions run;
    run.timeoutSeconds = kBrowserSeconds;
    run.graceSeconds = 2;
    const ProcessResult result = RunProcess(argv, run);
    // Removed only after the run has ended, whether it succeeded or not, since the browser writes
    // to the profile while it runs.
    inkflash::host::RemoveTree(profile);
    return result;
}

}  // namespace

// Tries two fixed folders in this order and does not consult PATH.
std::string ChromiumProgram() {
    for (const char* folder : {"/usr/bin", "/usr/local/bin"}) {
        const std::string path = std::string(folder) + "/chromium";
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

BrowserPage OpenInBrowser(const std::string& page, const std::string& scratch) {
    const ProcessResult r = RunBrowser({"--dump-dom"}, page, scratch);
    BrowserPage result;
    result.ran = r.Succeeded();
    result.how = r.Describe() + "\n" + r.err;
    result.dom = r.out;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        // Chromium logs what the page's console shows as CONSOLE lines.
        if (line.find(":CONSOLE") != std::string::npos) result.consoleLines.push_back(line);
    }
    return result;
}

bool Screenshot(const std::string& page, const std::string& png, const std::string& scratch,
                int width, int height) {
    // A picture left from an earlier run would satisfy the check below even if the browser wrote
    // none.
    unlink(png.c_str());
    const ProcessResult r =
        RunBrowser({"--hide-scrollbars", "--screenshot=" + png,
                    "--window-size=" + std::to_string(width) + "," + std::to_string(height)},
                   page, scratch);
    return r.Succeeded() && access(png.c_str(), R_OK) == 0;
}

}  // namespace inksim_test
