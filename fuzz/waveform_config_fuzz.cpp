// The waveform configuration: whatever the first 2048 bytes of wfconf.ini
// hold, no name that changes how later commands run reaches the environment,
// and a chosen command names only files under the card folder, each as one
// shell word that arrives unchanged.
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/BoardPaths.h"
#include "update/WaveformConfig.h"

extern char** environ;

namespace {

void Require(bool condition, const char* what, const std::string& detail = "") {
    if (condition) return;
    std::fprintf(stderr, "waveform config: %s: %s\n", what, detail.c_str());
    std::abort();
}

// Independent of the updater's own list: what the shell and the loader read.
bool Dangerous(const std::string& name) {
    static const char* const names[] = {"PATH",      "IFS",           "ENV", "BASH_ENV",
                                        "SHELLOPTS", "BASHOPTS",      "PS4", "GCONV_PATH",
                                        "CDPATH",    "GLIBC_TUNABLES"};
    for (const char* n : names) {
        if (name == n) return true;
    }
    // rfind from position 0 can match only at the start, so LD_PRELOAD is caught and OLD_PATH is
    // not.
    return name.rfind("LD_", 0) == 0 || name.rfind("BASH_FUNC_", 0) == 0;
}

// Copies the environment, so the result stays valid when entries are changed later. The split is
// at the first '=': A=b=c gives A the value b=c.
std::map<std::string, std::string> Environment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const char* equals = std::strchr(*e, '=');
        Require(equals != nullptr, "an entry without '='", *e);
        env[std::string(*e, static_cast<size_t>(equals - *e))] = equals + 1;
    }
    return env;
}

// The environment as it was before the first input: filled once in LLVMFuzzerInitialize, then only
// read, both to restore from and to compare with.
std::map<std::string, std::string> g_start;

// Clearing comes first because setenv alone would leave behind the names an earlier input added.
void RestoreEnvironment() {
    clearenv();
    for (const auto& [name, value] : g_start) setenv(name.c_str(), value.c_str(), 1);
}

// Shell words of the command line: unquoted only plain characters, the rest
// inside single quotes, a single quote as '\''.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    // Kept apart from word being empty, so that '' counts as a word while a run of spaces makes
    // none. Quoted and plain pieces join: a' b'\''c' gives the single word a b'c.
    bool inWord = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else if (c == '\'') {
            const size_t close = line.find('\'', i + 1);
            Require(close != std::string::npos, "an open quote", line);
            word += line.substr(i + 1, close - i - 1);
            i = close;
            inWord = true;
        } else if (c == '\\') {
            Require(i + 1 < line.size() && line[i + 1] == '\'', "a stray backslash", line);
            word += line[++i];
            inWord = true;
        } else {
            // The cast keeps bytes from 0x80 up within what isalnum accepts. strchr would also
            // match a zero byte, but line comes from a C string and holds none.
            Require(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+,:@%", c),
                    "an unquoted shell character", line);
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

// Compares whole components, so a/../b is caught and a..b is not. For the last component end is
// npos, and substr cuts the oversized length to the string's end.
bool HasParentComponent(const std::string& path) {
    size_t start = 0;
    for (;;) {
        size_t end = path.find('/', start);
        if (path.substr(start, end - start) == "..") return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

void CheckCommand(const std::string& line) {
    Require(line.size() <= static_cast<size_t>(inkflash::kCommandLineLimit), "too long", line);
    const std::vector<std::string> words = Words(line);
    // This bound also keeps keys[i - 1] below within its three entries.
    Require(words.size() == 3 || words.size() == 4, "not 2 or 3 files", line);
    Require(words[0] == inkflash::kWaveformTool, "not the waveform tool", line);
    const char* const keys[] = {"wf_wbf", "wf_info", "wf_cmd"};
    const std::string folder = inkflash::kCardFolder;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& path = words[i];
        Require(path.rfind(folder, 0) == 0, "a path outside the card folder", path);
        Require(!HasParentComponent(path), "a path with ..", path);
        const char* value = std::getenv(keys[i - 1]);
        // The environment still holds this input's values here, so each path is compared with its
        // own variable, in the order of keys. A value altered by the quoting would differ.
        Require(value != nullptr && path == folder + value, "a path that changed on its way", path);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Require(std::freopen("/dev/null", "w", stdout) != nullptr, "stdout to /dev/null");
    g_start = Environment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Each input starts from the same environment, so a failure does not depend on the inputs
    // before it.
    RestoreEnvironment();
    const size_t counted =
        size < inkflash::kWaveformConfigLimit ? size : inkflash::kWaveformConfigLimit;
    inkflash::PutConfigLines(reinterpret_cast<const char*>(data), counted);

    // Only new or changed entries are judged: a PATH that still has its starting value passes.
    for (const auto& [name, value] : Environment()) {
        auto before = g_start.find(name);
        if (before != g_start.end() && before->second == value) continue;
        Require(!Dangerous(name), "a dangerous name reached the environment", name);
    }
    // One byte more than the limit, for the terminating zero.
    char command[inkflash::kCommandLineLimit + 1];
    if (inkflash::ChooseWaveformCommand(command, sizeof command)) CheckCommand(command);
    return 0;
}
