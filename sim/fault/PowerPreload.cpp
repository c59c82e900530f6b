// The power model preloaded into real programs (LD_PRELOAD): writes and
// flushes of the devices that the model's folder names are counted and
// journalled, and in place of the chosen one the power fails. Everything else
// passes straight through, as does everything when INKFLASH_POWER_MODEL is
// not set. Children started by the program (mbr, mkdosfs) inherit the
// preload and share the model's folder, so their writes count too.
//
// A descriptor is known by what it is, not by the path it was opened with:
// each call asks fstat, so a descriptor that dup, dup2, dup3 or fcntl made,
// one opened by a relative path, and one a child inherited across exec are
// the device they name (stdio's own streams: PowerStdio.cpp).

// The calls' own names are defined here, not redirected to their 64-bit forms.
#undef _FILE_OFFSET_BITS
#include "fault/PowerPreload.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fault/DeviceIdentity.h"
#include "fault/PowerModel.h"

namespace power = inkflash::fault::power;

namespace inkflash::fault::preload {
namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);
using ReadFn = ssize_t (*)(int, void*, size_t);
using PreadFn = ssize_t (*)(int, void*, size_t, off64_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off64_t);
using FdFn = int (*)(int);
using SeekFn = off64_t (*)(int, off64_t, int);
using SystemFn = int (*)(const char*);
using WritevFn = ssize_t (*)(int, const iovec*, int);
using PwritevFn = ssize_t (*)(int, const iovec*, int, off_t);
using Pwritev64Fn = ssize_t (*)(int, const iovec*, int, off64_t);
using Pwritev2Fn = ssize_t (*)(int, const iovec*, int, off_t, int);
using Pwritev64v2Fn = ssize_t (*)(int, const iovec*, int, off64_t, int);
using MmapFn = void* (*)(void*, size_t, int, int, int, off_t);
using Mmap64Fn = void* (*)(void*, size_t, int, int, int, off64_t);
using IoctlFn = int (*)(int, unsigned long, void*);
using FallocateFn = int (*)(int, int, off_t, off_t);
using Fallocate64Fn = int (*)(int, int, off64_t, off64_t);
using CopyRangeFn = ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned);
using SpliceFn = ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned);
using SendfileFn = ssize_t (*)(int, int, off_t*, size_t);
using Sendfile64Fn = ssize_t (*)(int, int, off64_t*, size_t);

WriteFn g_write;
ReadFn g_read;
PreadFn g_pread, g_pread64;
PwriteFn g_pwrite, g_pwrite64;
FdFn g_fsync, g_fdatasync;
SeekFn g_lseek64;
SystemFn g_system;
WritevFn g_writev;
PwritevFn g_pwritev;
Pwritev64Fn g_pwritev64;
Pwritev2Fn g_pwritev2;
Pwritev64v2Fn g_pwritev64v2;
MmapFn g_mmap;
Mmap64Fn g_mmap64;
IoctlFn g_ioctl;
FallocateFn g_fallocate;
Fallocate64Fn g_fallocate64;
CopyRangeFn g_copy_file_range;
SpliceFn g_splice;
SendfileFn g_sendfile;
Sendfile64Fn g_sendfile64;

power::Model* g_model = nullptr;
// Set while the model does its own file work, which must not be modelled.
thread_local bool t_inModel = false;

struct InModel {
    InModel() { t_inModel = true; }
    ~InModel() { t_inModel = false; }
};

__attribute__((constructor)) void LoadModel() {
    const char* folder = std::getenv(power::kFolderVariable);
    if (folder == nullptr || *folder == '\0') return;
    const InModel busy;
    g_model = new power::Model(folder);
    if (std::getenv(power::kRootVariable) == nullptr) {
        setenv(power::kRootVariable, std::to_string(getpid()).c_str(), 1);
        // Line by line, as on the reader's serial console: at a cut the
        // console shows what the program had got to.
        setvbuf(stdout, nullptr, _IOLBF, 0);
    }
}

const std::string* DeviceOf(const struct stat64& st) {
    return DeviceNamed(st, g_model->Settings().cached);
}

}  // namespace

bool Active() {
    return g_model != nullptr && !t_inModel;
}

const std::string* Modelled(int fd) {
    struct stat64 st {};
    if (!Active() || fd < 0 || fstat64(fd, &st) != 0) return nullptr;
    return DeviceOf(st);
}

const std::string* ModelledPath(const char* path) {
    struct stat64 st {};
    if (!Active() || path == nullptr || stat64(path, &st) != 0) return nullptr;
    return DeviceOf(st);
}

namespace {

std::string ProgramName() {
    char name[64] = {};
    const int fd = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)!read(fd, name, sizeof name - 1);
        close(fd);
    }
    std::string text = name;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (char& c : text) c = c == ' ' ? '_' : c;
    return text.empty() ? "?" : text;
}

pid_t ParentOf(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    char stat[512] = {};
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    (void)!read(fd, stat, sizeof stat - 1);
    close(fd);
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const char* end = std::strrchr(stat, ')');
    int parent = 0;
    if (end == nullptr || std::sscanf(end + 1, " %*c %d", &parent) != 1) return 0;
    return parent;
}

// The program and every process it started, but this one.
std::vector<pid_t> ProgramProcesses(pid_t root) {
    std::map<pid_t, pid_t> parents;
    if (DIR* proc = opendir("/proc")) {
        while (const dirent* entry = readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid > 0) parents[pid] = ParentOf(pid);
        }
        closedir(proc);
    }
    std::vector<pid_t> found;
    for (const auto& p : parents) {
        pid_t up = p.first;
        for (int depth = 0; up > 1 && up != root && depth < 64; ++depth) {
            auto it = parents.find(up);
            up = it == parents.end() ? 0 : it->second;
        }
        if (up == root && p.first != getpid()) found.push_back(p.first);
    }
    return found;
}

// The power is gone: the cache goes back, the program, everything it started
// and this process end at once.
[[noreturn]] void CutPower(power::CutRecord cut) {
    cut.program = ProgramName();
    cut.lost = g_model->LoseCache();
    g_model->WriteCut(cut);
    const char* root = std::getenv(power::kRootVariable);
    const pid_t rootPid = root != nullptr ? static_cast<pid_t>(std::atoll(root)) : 0;
    if (rootPid > 0) {
        for (pid_t pid : ProgramProcesses(rootPid)) kill(pid, SIGKILL);
    }
    _exit(power::kCutStatus);
}

// The program's name, once per process (an exec loads the preload afresh).
const std::string& Program() {
    static const std::string name = ProgramName();
    return name;
}

int64_t BeforeWrite(const std::string& path, int64_t position, int64_t count) {
    const InModel busy;
    int64_t event = 0;
    if (g_model->PowerFailsAt(event)) CutPower({event, "write", path, position, count, "", 0});
    g_model->WillWrite(path, position, count);
    return event;
}

// What the write did, for the record of the run.
void AfterWrite(int64_t event, const std::string& path, int64_t position, const void* bytes,
                ssize_t written) {
    if (!g_model->Settings().record || written <= 0) return;
    const InModel busy;
    power::RecordEntry entry;
    entry.event = event;
    entry.path = path;
    entry.position = position;
    entry.bytes.assign(static_cast<const char*>(bytes), static_cast<size_t>(written));
    entry.program = Program();
    g_model->Record(entry);
}

int64_t BeforeFlush(const std::string& path) {
    const InModel busy;
    int64_t event = 0;
    if (g_model->PowerFailsAt(event)) CutPower({event, "flush", path, -1, 0, "", 0});
    return event;
}

void AfterFlush(int64_t event, const std::string& path, int result) {
    const InModel busy;
    if (result == 0) g_model->Flushed(path);
    if (!g_model->Settings().record) return;
    power::RecordEntry entry;
    entry.kind = 'F';
    entry.event = event;
    entry.path = path;
    entry.program = Program();
    entry.ok = result == 0;
    g_model->Record(entry);
}

// What a read of a modelled device returned, for the record: a start whose
// every read returns the same does the same.
void AfterRead(const std::string& path, int64_t position, const void* bytes, ssize_t got) {
    const InModel busy;
    power::RecordEntry entry;
    entry.kind = 'R';
    entry.path = path;
    entry.position = position;
    if (got > 0) entry.bytes.assign(static_cast<const char*>(bytes), static_cast<size_t>(got));
    entry.program = Program();
    entry.ok = got >= 0;
    g_model->Record(entry);
}

// The recorded attribute (the reboot flag) as a command left it.
void AfterCommand() {
    if (g_model == nullptr || !g_model->Settings().record || g_model->Settings().attribute.empty())
        return;
    const InModel busy;
    power::RecordEntry entry;
    entry.kind = 'A';
    const int fd = open(g_model->Settings().attribute.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char value[64];
        const ssize_t n = read(fd, value, sizeof value);
        if (n > 0) entry.bytes.assign(value, static_cast<size_t>(n));
        close(fd);
    }
    g_model->Record(entry);
}

int ModelledFlush(int fd, FdFn& slot, const char* name) {
    const std::string* path = Modelled(fd);
    if (path == nullptr) return Real(slot, name)(fd);
    const std::string copy = *path;
    const int64_t event = BeforeFlush(copy);
    const int result = Real(slot, name)(fd);
    const int error = errno;
    AfterFlush(event, copy, result);
    errno = error;
    return result;
}

bool WritesTheDevice(unsigned long request) {
    return request == BLKZEROOUT || request == BLKDISCARD || request == BLKSECDISCARD;
}

bool SharedWritable(int prot, int flags) {
    return (prot & PROT_WRITE) != 0 && (flags & MAP_TYPE) != MAP_PRIVATE;
}

}  // namespace

ssize_t ModelledRead(int fd, void* bytes, size_t count, int64_t position, bool positioned) {
    // Reads are looked at only when the record keeps them.
    const bool kept = Active() && g_model->Settings().recordReads;
    const std::string* path = kept ? Modelled(fd) : nullptr;
    if (path == nullptr) {
        if (positioned) return Real(g_pread64, "pread64")(fd, bytes, count, position);
        return Real(g_read, "read")(fd, bytes, count);
    }
    const std::string copy = *path;
    const int64_t at = positioned ? position : Real(g_lseek64, "lseek64")(fd, 0, SEEK_CUR);
    const ssize_t got = positioned ? Real(g_pread64, "pread64")(fd, bytes, count, position)
                                   : Real(g_read, "read")(fd, bytes, count);
    const int error = errno;
    AfterRead(copy, at, bytes, got);
    errno = error;
    return got;
}

namespace {

// Where a write() lands: the position, or the end for a descriptor that appends.
int64_t WritePosition(int fd) {
    const bool appends = (fcntl(fd, F_GETFL) & O_APPEND) != 0;
    return Real(g_lseek64, "lseek64")(fd, 0, appends ? SEEK_END : SEEK_CUR);
}

}  // namespace

ssize_t ModelledWrite(int fd, const void* bytes, size_t count, int64_t position, bool positioned) {
    const std::string* path = Modelled(fd);
    if (path == nullptr) {
        if (positioned) return Real(g_pwrite64, "pwrite64")(fd, bytes, count, position);
        return Real(g_write, "write")(fd, bytes, count);
    }
    const std::string copy = *path;
    const int64_t at = positioned ? position : WritePosition(fd);
    const int64_t event = BeforeWrite(copy, at, static_cast<int64_t>(count));
    const ssize_t written = positioned ? Real(g_pwrite64, "pwrite64")(fd, bytes, count, position)
                                       : Real(g_write, "write")(fd, bytes, count);
    const int error = errno;
    AfterWrite(event, copy, at, bytes, written);
    errno = error;
    return written;
}

// A write to a modelled device that the journal cannot take as it is: it is
// not made (it fails with `error`) and the model notes it, so that a campaign
// reports it instead of counting bytes durable that no flush was asked for.
// True when `fd` is modelled and the call was refused.
bool Refused(int fd, const char* call, int error) {
    const std::string* path = Modelled(fd);
    if (path == nullptr) return false;
    NoteUnmodelled(call, *path);
    errno = error;
    return true;
}

void NoteUnmodelled(const char* call, const std::string& path) {
    const InModel busy;
    g_model->Unmodelled(ProgramName(), call, path);
}

}  // namespace inkflash::fault::preload

using namespace inkflash::fault::preload;

extern "C" {

// The fake e-ink preload takes LD_PRELOAD out of the environment, and under
// qemu-arm the children are host programs: they get the library that
// INKFLASH_POWER_MODEL_CHILD_PRELOAD names, for the commands alone.
int system(const char* command) {
    const char* child = std::getenv(power::kChildPreloadVariable);
    if (g_model == nullptr || child == nullptr || command == nullptr) {
        const int status = Real(g_system, "system")(command);
        AfterCommand();
        return status;
    }
    const char* before = std::getenv("LD_PRELOAD");
    const std::string kept = before != nullptr ? before : "";
    setenv("LD_PRELOAD", child, 1);
    const int status = Real(g_system, "system")(command);
    if (before != nullptr) {
        setenv("LD_PRELOAD", kept.c_str(), 1);
    } else {
        unsetenv("LD_PRELOAD");
    }
    AfterCommand();
    return status;
}

ssize_t read(int fd, void* bytes, size_t count) {
    return ModelledRead(fd, bytes, count, 0, false);
}

ssize_t pread(int fd, void* bytes, size_t count, off_t position) {
    if (!Active() || !g_model->Settings().recordReads || Modelled(fd) == nullptr) {
        return Real(g_pread, "pread")(fd, bytes, count, position);
    }
    return ModelledRead(fd, bytes, count, position, true);
}

ssize_t pread64(int fd, void* bytes, size_t count, off64_t position) {
    return ModelledRead(fd, bytes, count, position, true);
}

ssize_t write(int fd, const void* bytes, size_t count) {
    return ModelledWrite(fd, bytes, count, 0, false);
}

ssize_t pwrite(int fd, const void* bytes, size_t count, off_t position) {
    if (Modelled(fd) == nullptr) return Real(g_pwrite, "pwrite")(fd, bytes, count, position);
    return ModelledWrite(fd, bytes, count, position, true);
}

ssize_t pwrite64(int fd, const void* bytes, size_t count, off64_t position) {
    return ModelledWrite(fd, bytes, count, position, true);
}

ssize_t writev(int fd, const iovec* pieces, int count) {
    if (Refused(fd, "writev", ENOTSUP)) return -1;
    return Real(g_writev, "writev")(fd, pieces, count);
}

ssize_t pwritev(int fd, const iovec* pieces, int count, off_t position) {
    if (Refused(fd, "pwritev", ENOTSUP)) return -1;
    return Real(g_pwritev, "pwritev")(fd, pieces, count, position);
}

ssize_t pwritev64(int fd, const iovec* pieces, int count, off64_t position) {
    if (Refused(fd, "pwritev", ENOTSUP)) return -1;
    return Real(g_pwritev64, "pwritev64")(fd, pieces, count, position);
}

ssize_t pwritev2(int fd, const iovec* pieces, int count, off_t position, int flags) {
    if (Refused(fd, "pwritev2", ENOTSUP)) return -1;
    return Real(g_pwritev2, "pwritev2")(fd, pieces, count, position, flags);
}

ssize_t pwritev64v2(int fd, const iovec* pieces, int count, off64_t position, int flags) {
    if (Refused(fd, "pwritev2", ENOTSUP)) return -1;
    return Real(g_pwritev64v2, "pwritev64v2")(fd, pieces, count, position, flags);
}

void* mmap(void* address, size_t length, int prot, int flags, int fd, off_t offset) noexcept {
    if (SharedWritable(prot, flags) && Refused(fd, "writable mmap", EACCES)) return MAP_FAILED;
    return Real(g_mmap, "mmap")(address, length, prot, flags, fd, offset);
}

void* mmap64(void* address, size_t length, int prot, int flags, int fd, off64_t offset) noexcept {
    if (SharedWritable(prot, flags) && Refused(fd, "writable mmap", EACCES)) return MAP_FAILED;
    return Real(g_mmap64, "mmap64")(address, length, prot, flags, fd, offset);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (WritesTheDevice(request)) {
        const char* name = request == BLKZEROOUT   ? "ioctl BLKZEROOUT"
                           : request == BLKDISCARD ? "ioctl BLKDISCARD"
                                                   : "ioctl BLKSECDISCARD";
        if (Refused(fd, name, ENOTSUP)) return -1;
    }
    return Real(g_ioctl, "ioctl")(fd, request, argument);
}

int fallocate(int fd, int mode, off_t position, off_t length) {
    if (Refused(fd, "fallocate", ENOTSUP)) return -1;
    return Real(g_fallocate, "fallocate")(fd, mode, position, length);
}

int fallocate64(int fd, int mode, off64_t position, off64_t length) {
    if (Refused(fd, "fallocate", ENOTSUP)) return -1;
    return Real(g_fallocate64, "fallocate64")(fd, mode, position, length);
}

ssize_t copy_file_range(int in, off64_t* inAt, int out, off64_t* outAt, size_t count,
                        unsigned flags) {
    if (Refused(out, "copy_file_range", ENOTSUP)) return -1;
    return Real(g_copy_file_range, "copy_file_range")(in, inAt, out, outAt, count, flags);
}

ssize_t splice(int in, off64_t* inAt, int out, off64_t* outAt, size_t count, unsigned flags) {
    if (Refused(out, "splice", ENOTSUP)) return -1;
    return Real(g_splice, "splice")(in, inAt, out, outAt, count, flags);
}

ssize_t sendfile(int out, int in, off_t* inAt, size_t count) noexcept {
    if (Refused(out, "sendfile", ENOTSUP)) return -1;
    return Real(g_sendfile, "sendfile")(out, in, inAt, count);
}

ssize_t sendfile64(int out, int in, off64_t* inAt, size_t count) noexcept {
    if (Refused(out, "sendfile", ENOTSUP)) return -1;
    return Real(g_sendfile64, "sendfile64")(out, in, inAt, count);
}

int fsync(int fd) {
    return ModelledFlush(fd, g_fsync, "fsync");
}

int fdatasync(int fd) {
    return ModelledFlush(fd, g_fdatasync, "fdatasync");
}

}  // extern "C"
