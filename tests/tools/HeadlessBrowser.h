// Debian's Chromium, headless, on a page of the file system: the DOM it
// built (after the page's scripts ran), what its console logged, and a
// screenshot. Each call is one browser process with a throw-away profile
// of its own under the caller's folder, ended with its process group.
#pragma once

#include <string>
#include <vector>

namespace inksim_test {

// The chromium program on PATH; "" when it is not installed.
std::string ChromiumProgram();

struct BrowserPage {
    bool ran = false;                       // the browser exited 0 within its time
    std::string how;                        // how it ended, when it did not
    std::string dom;                        // --dump-dom
    std::vector<std::string> consoleLines;  // the page's console and its errors
};

// `scratch` is a folder for the throw-away profile.
BrowserPage OpenInBrowser(const std::string& page, const std::string& scratch);
// A PNG of the page as a window of `width` x `height` shows it; true when written.
bool Screenshot(const std::string& page, const std::string& png, const std::string& scratch,
                int width, int height);

}  // namespace inksim_test
