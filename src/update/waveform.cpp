#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/BoardPaths.h"
#include "update/SignatureCheck.h"
#include "update/WaveformConfig.h"
#include "update/updater.h"

namespace inkflash {
namespace {

constexpr const char* kUnsafeNames[] = {
    "PATH",    "IFS",     "ENV",         "BASH_ENV",         "SHELLOPTS",   "BASHOPTS",
    "PS4",     "CDPATH",  "GLOBIGNORE",  "BASH_XTRACEFD",    "GCONV_PATH",  "GLIBC_TUNABLES",
    "LOCPATH", "NLSPATH", "HOSTALIASES", "RESOLV_HOST_CONF", "RES_OPTIONS", "LOCALDOMAIN",
    "TZDIR",
};
// Loader variables, bash's exported functions, the allocator's switches.
constexpr const char* kUnsafePrefixes[] = {"LD_", "BASH_FUNC_", "MALLOC_"};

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
    CommandLineBuilder(char* buffer, size_t limit) : buffer_(buffer), limit_(limit) {}

    void Add(char c) {
        if (length_ >= limit_) {
            overflow_ = true;
            return;
        }
        buffer_[length_++] = c;
    }
    void Add(const char* text) {
        for (const char* p = text; *p; ++p) Add(*p);
    }
    // One shell word with the card folder in front: single quotes, and each
    // single quote of the value closed, escaped and reopened.
    void AddCardPath(const char* value) {
        bool quote = NeedsQuoting(value);
        if (quote) Add('\'');
        Add(kCardFolder);
        for (const char* p = value; *p; ++p) {
            if (*p == '\'') {
                Add("'\\''");
            } else {
                Add(*p);
            }
        }
        if (quote) Add('\'');
    }

    bool overflow() const { return overflow_; }
    size_t length() const { return length_; }

  private:
    char* buffer_;
    size_t limit_;
    size_t length_ = 0;
    bool overflow_ = false;
};

}  // namespace

// Each run of CR and LF ends one line, so no line is empty.
void PutConfigLines(const char* text, size_t length) {
    char line[kWaveformConfigLimit + 1];
    size_t start = 0;
    while (start < length) {
        size_t end = start;
        while (end < length && text[end] != '\r' && text[end] != '\n') ++end;
        if (end > start) {
            const size_t n = std::min(end - start, static_cast<size_t>(kWaveformConfigLimit));
            std::memcpy(line, text + start, n);
            line[n] = '\0';
            PutConfigLine(line);
        }
        start = end + 1;
    }
}

bool ChooseWaveformCommand(char* buffer, size_t size) {
    const char* const keys[] = {"wf_wbf", "wf_info", "wf_cmd"};
    const char* values[] = {std::getenv(keys[0]), std::getenv(keys[1]), std::getenv(keys[2])};
    // Without both files there is no command; a wf_cmd alone changes nothing.
    if (!IsSet(values[0]) || !IsSet(values[1])) return false;
    int count = IsSet(values[2]) ? 3 : 2;

    for (int i = 0; i < count; ++i) {
        if (!StaysInCardFolder(values[i])) {
            std::printf("update-wf not run: %s=%s names a file outside %s\n", keys[i], values[i],
                        kCardFolder);
            return false;
        }
    }
    if (!WaveformFilesSigned(values, count)) return false;
    if (BuildWaveformCommand(buffer, size, values, count) < 0) {
        std::printf("update-wf not run: the command line would exceed %d characters\n",
                    kCommandLineLimit);
        return false;
    }
    return true;
}

namespace {

void RunWaveformTool() {
    char command[kCommandLineLimit + 1];
    if (!ChooseWaveformCommand(command, sizeof command)) return;
    if (RunCmd(command) >= 0) {
        std::printf("%s success !\n", command);
        sleep(1);
    }
}

}  // namespace

bool IsUnsafeEnvironmentName(const char* name, size_t length) {
    for (const char* unsafe : kUnsafeNames) {
        if (std::strlen(unsafe) == length && std::memcmp(name, unsafe, length) == 0) return true;
    }
    for (const char* prefix : kUnsafePrefixes) {
        size_t n = std::strlen(prefix);
        if (length >= n && std::memcmp(name, prefix, n) == 0) return true;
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

int BuildWaveformCommand(char* buffer, size_t size, const char* const values[], int count) {
    std::memset(buffer, 0, size);
    size_t limit = size - 1 < static_cast<size_t>(kCommandLineLimit) ? size - 1 : kCommandLineLimit;
    CommandLineBuilder line(buffer, limit);
    line.Add(kWaveformTool);
    for (int i = 0; i < count; ++i) {
        line.Add(' ');
        line.AddCardPath(values[i]);
    }
    if (line.overflow()) {
        std::memset(buffer, 0, size);
        return -1;
    }
    return static_cast<int>(line.length());
}

}  // namespace inkflash

void UpdateWaveform() {
    char path[256] = {};
    std::snprintf(path, sizeof path, "%s%s", inkflash::kCardFolder, inkflash::kWaveformConfigName);
    if (access(path, F_OK) != 0) return;
    if (!inkflash::CardFileSigned(path, "wfconf.ini not used")) return;
    int fd = open(path, O_RDONLY);
    if (fd < 0) return;
    char text[inkflash::kWaveformConfigLimit];
    ssize_t got = read(fd, text, sizeof text);
    close(fd);
    // A file that opens but cannot be read (a folder of that name, an I/O
    // error) sets nothing and runs nothing.
    if (got < 0) {
        std::printf("read %s failed\n", path);
        return;
    }
    inkflash::PutConfigLines(text, static_cast<size_t>(got));
    inkflash::RunWaveformTool();
}
