#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/BoardPaths.h"
#include "common/CardFiles.h"
#include "update/SignatureCheck.h"
#include "update/WaveformConfig.h"
#include "update/WaveformCopy.h"
#include "update/updater.h"

namespace inkflash {
namespace {

// What wfconf.ini may not set: each name changes how every later command
// runs. glibc's list of variables that it drops for privileged programs, the
// shells' start-up hooks and switches, and the start-up hooks and module paths
// of the interpreters a platform script may use. A row with `prefix` covers
// every name that begins with it.
struct UnsafeName {
    const char* name;
    bool prefix;
};

// Grouped by who reads the name, each group packed: kept as laid out.
// clang-format off
constexpr UnsafeName kUnsafeNames[] = {
    // glibc
    {"GCONV_PATH", false}, {"GETCONF_DIR", false}, {"GLIBC_TUNABLES", false},
    {"HOSTALIASES", false}, {"LD_", true}, {"LOCALDOMAIN", false}, {"LOCPATH", false},
    {"MALLOC_", true}, {"NIS_PATH", false}, {"NLSPATH", false}, {"RESOLV_HOST_CONF", false},
    {"RES_OPTIONS", false}, {"TMPDIR", false}, {"TZDIR", false},
    // shells
    {"PATH", false}, {"IFS", false}, {"ENV", false}, {"BASH_ENV", false},
    {"SHELLOPTS", false}, {"BASHOPTS", false}, {"BASH_COMPAT", false},
    {"BASH_LOADABLES_PATH", false}, {"BASH_XTRACEFD", false}, {"BASH_FUNC_", true},
    {"PS4", false}, {"CDPATH", false}, {"GLOBIGNORE", false}, {"EXECIGNORE", false},
    {"POSIXLY_CORRECT", false}, {"PROMPT_COMMAND", false}, {"FPATH", false},
    {"ZDOTDIR", false},
    // interpreters
    {"PERL5OPT", false}, {"PERL5LIB", false}, {"PERLLIB", false}, {"PERL5DB", false},
    {"PYTHONPATH", false}, {"PYTHONHOME", false}, {"PYTHONSTARTUP", false},
    {"PYTHONINSPECT", false}, {"PYTHONUSERBASE", false}, {"PYTHONWARNINGS", false},
    {"PYTHONBREAKPOINT", false}, {"RUBYOPT", false}, {"RUBYLIB", false},
    {"NODE_OPTIONS", false}, {"NODE_PATH", false}, {"LUA_INIT", true}, {"LUA_PATH", true},
    {"LUA_CPATH", true}, {"TCLLIBPATH", false},
};
// clang-format on

bool IsSet(const char* value) {
    return value != nullptr && value[0] != '\0';
}

// Characters that a shell word may hold without quoting.
bool IsPlainWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("/._-+,:@%", c) != nullptr;
}

bool NeedsQuoting(const char* word) {
    for (const char* p = word; *p; ++p) {
        if (!IsPlainWordChar(*p)) return true;
    }
    return false;
}

// Appends to a zero-filled buffer and notices when the line would not fit.
class CommandLineBuilder {
  public:
    CommandLineBuilder(char* buffer, size_t limit) : m_buffer(buffer), m_limit(limit) {}

    void Add(char c) {
        if (m_length >= m_limit) {
            m_overflow = true;
            return;
        }
        m_buffer[m_length++] = c;
    }
    void Add(const char* text) {
        for (const char* p = text; *p; ++p) Add(*p);
    }
    // One shell word, `folder` in front of `value`: single quotes, and each
    // single quote of the value closed, escaped and reopened.
    void AddPath(const char* folder, const char* value) {
        bool quote = NeedsQuoting(value);
        if (quote) Add('\'');
        Add(folder);
        for (const char* p = value; *p; ++p) {
            if (*p == '\'') {
                Add("'\\''");
            } else {
                Add(*p);
            }
        }
        if (quote) Add('\'');
    }

    bool overflow() const { return m_overflow; }
    size_t length() const { return m_length; }

  private:
    char* m_buffer;
    size_t m_limit;
    size_t m_length = 0;
    bool m_overflow = false;
};

}  // namespace

// Each run of CR and LF ends one line, so no line is empty.
void ForEachConfigLine(const char* text, size_t length,
                       const std::function<void(const char* line)>& use) {
    char line[kWaveformConfigLimit + 1];
    size_t start = 0;
    while (start < length) {
        size_t end = start;
        while (end < length && text[end] != '\r' && text[end] != '\n') ++end;
        if (end > start) {
            const size_t n = std::min(end - start, static_cast<size_t>(kWaveformConfigLimit));
            std::memcpy(line, text + start, n);
            line[n] = '\0';
            use(line);
        }
        start = end + 1;
    }
}

void PutConfigLines(const char* text, size_t length) {
    // A refused line has its console line already; the others still go in.
    ForEachConfigLine(text, length, [](const char* line) { (void)PutConfigLine(line); });
}

int ChosenFileCount(const char* const values[3]) {
    // Without both files there is no command; a wf_cmd alone changes nothing.
    if (!IsSet(values[0]) || !IsSet(values[1])) return 0;
    return IsSet(values[2]) ? 3 : 2;
}

std::vector<std::string> ConfigFileNames(const char* text, size_t length) {
    std::string values[3];
    ForEachConfigLine(text, length, [&values](const char* line) {
        const char* equals = std::strchr(line, '=');
        if (equals == nullptr) return;
        const std::string name(line, static_cast<size_t>(equals - line));
        for (int i = 0; i < 3; ++i) {
            if (name == kWaveformKeyNames[i]) values[i] = equals + 1;
        }
    });
    const char* chosen[3] = {values[0].c_str(), values[1].c_str(), values[2].c_str()};
    return std::vector<std::string>(values, values + ChosenFileCount(chosen));
}

namespace {

const char* const* kWaveformKeys = kWaveformKeyNames;

// How many files the command takes (0: no command), their values in `values`.
int ChosenFiles(const char* values[3]) {
    for (int i = 0; i < 3; ++i) values[i] = std::getenv(kWaveformKeys[i]);
    return ChosenFileCount(values);
}

void PrintOutsideCardFolder(const char* key, const char* value) {
    std::printf("update-wf not run: %s=%s names a file outside %s\n", key, value, kCardFolder);
}

// Symlinks followed, the file must be a regular file inside the card folder.
bool IsRegularCardFile(const char* key, const char* value) {
    const std::string path = std::string(kCardFolder) + value;
    char folder[PATH_MAX];
    char resolved[PATH_MAX];
    int fd = -1;
    if (realpath(kCardFolder, folder) != nullptr && realpath(path.c_str(), resolved) != nullptr) {
        const std::string inside = std::string(folder) + "/";
        if (std::strncmp(resolved, inside.c_str(), inside.size()) != 0) {
            PrintOutsideCardFolder(key, value);
            return false;
        }
        fd = OpenRegularFile(resolved, O_RDONLY);
    }
    if (fd < 0) {
        std::printf("update-wf not run: %s=%s is not a regular file\n", key, value);
        return false;
    }
    close(fd);
    return true;
}

bool WaveformFilesOnCard() {
    const char* values[3];
    const int count = ChosenFiles(values);
    for (int i = 0; i < count; ++i) {
        if (!IsRegularCardFile(kWaveformKeys[i], values[i])) return false;
    }
    return true;
}

void RunCommand(char* command) {
    if (RunCmd(command) >= 0) {
        std::printf("%s success !\n", command);
        sleep(1);
    }
}

// A keyed build gives the tool the bytes it checked: each file read once
// into a private copy, its signature and the release's list checked over
// that copy's bytes, the copy's path on the command line.
void RunToolOnCheckedCopies(const ReleaseCardFiles& release) {
    const char* values[3];
    const int count = ChosenFiles(values);
    WaveformCopy copies[3];
    std::string paths[3];
    for (int i = 0; i < count; ++i) {
        if (!copies[i].Copy(kWaveformKeys[i], values[i])) return;
        if (!WaveformCopyAccepted(values[i], copies[i].Blake2b(), copies[i].Sha256Hash(), release))
            return;
        paths[i] = copies[i].ToolPath();
    }
    const char* toolPaths[3] = {paths[0].c_str(), paths[1].c_str(), paths[2].c_str()};
    char command[kCommandLineLimit + 1];
    if (BuildToolCommand(command, sizeof command, toolPaths, count) < 0) return;
    RunCommand(command);
}

void RunWaveformTool(const ReleaseCardFiles& release) {
    char command[kCommandLineLimit + 1];
    if (!ChooseWaveformCommand(command, sizeof command)) return;
    if (SignaturesRequired()) {
        RunToolOnCheckedCopies(release);
        return;
    }
    if (!WaveformFilesOnCard()) return;
    RunCommand(command);
}

}  // namespace

bool ChooseWaveformCommand(char* buffer, size_t size) {
    const char* values[3];
    const int count = ChosenFiles(values);
    if (count == 0) return false;
    for (int i = 0; i < count; ++i) {
        if (!StaysInCardFolder(values[i])) {
            PrintOutsideCardFolder(kWaveformKeys[i], values[i]);
            return false;
        }
    }
    if (BuildWaveformCommand(buffer, size, values, count) < 0) {
        std::printf("update-wf not run: the command line would exceed %d characters\n",
                    kCommandLineLimit);
        return false;
    }
    return true;
}

bool IsUnsafeEnvironmentName(const char* name, size_t length) {
    for (const UnsafeName& unsafe : kUnsafeNames) {
        const size_t n = std::strlen(unsafe.name);
        const bool sizeFits = unsafe.prefix ? length >= n : length == n;
        if (sizeFits && std::memcmp(name, unsafe.name, n) == 0) return true;
    }
    return false;
}

bool StaysInCardFolder(const char* value) {
    if (value[0] == '/') return false;
    for (const char* component = value; *component;) {
        size_t n = std::strcspn(component, "/");
        if (n == 2 && component[0] == '.' && component[1] == '.') return false;
        component += n;
        if (*component == '/') ++component;
    }
    return true;
}

int PutConfigLine(const char* line) {
    const char* equals = std::strchr(line, '=');
    if (equals == nullptr || equals == line) {
        std::printf("wfconf.ini: skipped \"%s\", not name=value\n", line);
        return 0;
    }
    size_t nameLength = static_cast<size_t>(equals - line);
    if (IsUnsafeEnvironmentName(line, nameLength)) {
        std::printf("wfconf.ini: skipped %.*s, it would change how every later command runs\n",
                    static_cast<int>(nameLength), line);
        return 0;
    }
    const std::string name(line, nameLength);
    return setenv(name.c_str(), equals + 1, 1) == 0 ? 1 : 0;
}

namespace {

int BuildCommand(char* buffer, size_t size, const char* folder, const char* const values[],
                 int count) {
    std::memset(buffer, 0, size);
    size_t limit = size - 1 < static_cast<size_t>(kCommandLineLimit) ? size - 1 : kCommandLineLimit;
    CommandLineBuilder line(buffer, limit);
    line.Add(kWaveformTool);
    for (int i = 0; i < count; ++i) {
        line.Add(' ');
        line.AddPath(folder, values[i]);
    }
    if (line.overflow()) {
        std::memset(buffer, 0, size);
        return -1;
    }
    return static_cast<int>(line.length());
}

}  // namespace

int BuildWaveformCommand(char* buffer, size_t size, const char* const values[], int count) {
    return BuildCommand(buffer, size, kCardFolder, values, count);
}

int BuildToolCommand(char* buffer, size_t size, const char* const paths[], int count) {
    return BuildCommand(buffer, size, "", paths, count);
}

}  // namespace inkflash

namespace inkflash {
namespace {

// The first kWaveformConfigLimit bytes of the file, read once. With trusted
// keys the whole file is read into memory and its signature checked over
// those bytes: what is parsed is what was checked.
bool ReadWaveformConfig(const char* path, const ReleaseCardFiles& release, std::string& text) {
    if (SignaturesRequired()) {
        if (!SignedCardFileBytes(path, "wfconf.ini not used", release, text)) return false;
        text.resize(std::min(text.size(), static_cast<size_t>(kWaveformConfigLimit)));
        return true;
    }
    int fd = OpenRegularFile(path, O_RDONLY);
    if (fd == kNotRegularFile) PrintNotRegularFile(path);
    if (fd < 0) return false;
    text.resize(kWaveformConfigLimit);
    ssize_t got = read(fd, text.data(), text.size());
    close(fd);
    // A file that opens but cannot be read (an I/O error) sets nothing and
    // runs nothing.
    if (got < 0) {
        std::printf("read %s failed\n", path);
        return false;
    }
    text.resize(static_cast<size_t>(got));
    return true;
}

}  // namespace
}  // namespace inkflash

void UpdateWaveform(const inkflash::ReleaseCardFiles& release) {
    char path[256] = {};
    std::snprintf(path, sizeof path, "%s%s", inkflash::kCardFolder, inkflash::kWaveformConfigName);
    if (access(path, F_OK) != 0) return;
    std::string text;
    if (!inkflash::ReadWaveformConfig(path, release, text)) return;
    inkflash::PutConfigLines(text.data(), text.size());
    inkflash::RunWaveformTool(release);
}
