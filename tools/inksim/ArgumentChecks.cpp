/*
 * Checks paths, sizes and times from the command line and throws UsageError, with the option and
 * mostly the path in its subject, for the first thing that is wrong; a check that passes returns
 * without a word. The path checks go from existence to type to permission, on top of a few helpers
 * around stat and access. CheckOutputFolder is the base of the two checks for an empty folder, and
 * EmmcBytesProblem judges both a size given as a number and the size of an image file. Folders
 * made to test a path are removed again, so a check leaves no output behind.
 */
#include "tools/inksim/ArgumentChecks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "common/ModuleKinds.h"
#include "tools/inksim/EmmcPlaces.h"
#include "tools/inksim/Files.h"
#include "tools/inksim/InksimError.h"

namespace inksim {
namespace {

std::string Subject(const std::string& option, const std::string& path) {
    return option + " " + path;
}

bool Stat(const std::string& path, struct stat& st) {
    // stat follows links: a link passes for what it points to, and a dangling one counts as
    // missing. Any other failure, such as a folder on the way that may not be searched, looks like
    // a missing file too.
    return stat(path.c_str(), &st) == 0;
}

bool IsFolder(const std::string& path) {
    struct stat st;
    return Stat(path, st) && S_ISDIR(st.st_mode);
}

std::string Parent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Works on the text alone, after trailing slashes are dropped: "a/b/" gives "a", "name" gives
    // "." and "/name" gives "/". Both "/" and "." are their own parents, so a loop that climbs
    // with Parent has to stop at them.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The folder that a new file or folder at `path` would be made in, with the
// folders between made too.
std::string NearestExisting(const std::string& path) {
    std::string at = Parent(path);
    struct stat st;
    while (!Stat(at, st) && at != "/" && at != ".") at = Parent(at);
    return at;
}

void CheckWritableFolder(const std::string& subject, const std::string& folder) {
    if (!IsFolder(folder)) throw UsageError(subject, folder + " is not a folder");
    // Making an entry in a folder takes search permission as well as write permission.
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        throw UsageError(subject, "cannot write in " + folder + " (" + SystemReason() + ")");
    }
}

// Makes the missing folders of `path` and removes them again: a folder that
// cannot be made (under /proc, on a full or read-only file system) is a
// usage error before anything runs, not a failure half-way.
void ProbeNewFolder(const std::string& subject, const std::string& path) {
    std::vector<std::string> missing;
    struct stat st;
    // Collects from the deepest folder up: for "a/b/c" with only "a" there, the list is "a/b/c",
    // "a/b". The folders are therefore made in reverse order.
    for (std::string at = path; !Stat(at, st) && at != "/" && at != "."; at = Parent(at)) {
        missing.push_back(at);
    }
    std::vector<std::string> made;
    std::string reason;
    for (auto it = missing.rbegin(); it != missing.rend() && reason.empty(); ++it) {
        if (mkdir(it->c_str(), 0755) == 0) {
            made.push_back(*it);
        } else {
            reason = "cannot make " + *it + " (" + SystemReason() + ")";
        }
    }
    // Deepest first, since rmdir only takes an empty folder. This runs before the throw, so
    // folders made ahead of a failure go away too.
    for (auto it = made.rbegin(); it != made.rend(); ++it) rmdir(it->c_str());
    if (!reason.empty()) throw UsageError(subject, reason);
}

// Widened before the multiplication, so the product is computed in 64 bits.
const uint64_t kReservedBytes = uint64_t{inkflash::kReservedSectors} * inkflash::kSectorSize;

// "32M": a size as --emmc-size takes it, in the largest unit that divides it.
std::string SizeName(uint64_t bytes) {
    // The largest unit comes first and the first that divides wins: 33554432 gives "32M",
    // 1610612736 gives "1536M" and 1536 stays "1536". Zero is kept out because every unit divides
    // it.
    for (const auto& [unit, shift] : {std::pair{"G", 30}, {"M", 20}, {"K", 10}}) {
        if (bytes != 0 && bytes % (uint64_t{1} << shift) == 0) {
            return std::to_string(bytes >> shift) + unit;
        }
    }
    return std::to_string(bytes);
}

// What keeps `bytes` from being an eMMC's size, or "".
std::string EmmcBytesProblem(uint64_t bytes, const BackendCapabilities& can) {
    const std::string size = std::to_string(bytes) + " bytes";
    if (bytes % inkflash::kSectorSize != 0) {
        return size + " is not a whole number of " + std::to_string(inkflash::kSectorSize) +
               "-byte sectors";
    }
    if (bytes < kReservedBytes) {
        return size + " leave no room for the " + std::to_string(inkflash::kReservedSectors) +
               "-sector reserved area at the end (" + std::to_string(kReservedBytes) +
               " bytes at least)";
    }
    // An empty powerOfTwoEmmcBy means that there is no such limit. The AND clears the lowest set
    // bit, which leaves zero only for a power of two: 8 & 7 is 0, while 6 & 5 is 4.
    if (!can.powerOfTwoEmmcBy.empty() && (bytes & (bytes - 1)) != 0) {
        return size + ": " + can.powerOfTwoEmmcBy +
               " takes a power of two of bytes (for instance " + SizeName(can.blankEmmcBytes) + ")";
    }
    return "";
}

}  // namespace

uint64_t ParseSize(const std::string& option, const std::string& text) {
    size_t used = 0;
    unsigned long long value = 0;
    try {
        // stoull by itself skips leading blanks and takes a sign, and would turn "-1" into a huge
        // number, so the first character has to be a digit.
        if (!text.empty() && isdigit(static_cast<unsigned char>(text[0]))) {
            value = std::stoull(text, &used);
        }
    } catch (const std::exception&) {
        // A number too large for stoull ends here, and zero characters used makes it fail the test
        // below like any other bad text.
        used = 0;
    }
    // What follows the digits has to be exactly one of the units: "32M" leaves "M", while "32MB"
    // or "0x10" leave text that gets scale 0.
    const std::string unit = text.substr(used);
    const uint64_t scale = unit.empty()  ? 1
                           : unit == "K" ? 1 << 10
                           : unit == "M" ? 1 << 20
                           : unit == "G" ? 1ull << 30
                                         : 0;
    // The test for scale 0 has to come before the division. The last test keeps the product within
    // 64 bits: with G, 17179869183 is the largest value that passes.
    if (used == 0 || scale == 0 || value > UINT64_MAX / scale) {
        throw UsageError(option, "'" + text + "' is not a size (BYTES, or with K, M or G)");
    }
    return value * scale;
}

void CheckEmmcBytes(const std::string& subject, uint64_t bytes, const BackendCapabilities& can) {
    const std::string problem = EmmcBytesProblem(bytes, can);
    if (!problem.empty()) throw UsageError(subject, problem);
}

void CheckEmmcImage(const std::string& path, const BackendCapabilities& can, bool writtenBack) {
    const std::string subject = Subject("--emmc", path);
    struct stat st;
    // A missing image is an error only when the run does not write it back; otherwise what matters
    // is the folder that it will be made in.
    if (!Stat(path, st) && !writtenBack) {
        throw UsageError(subject,
                         "no such file; with --emmc-out it is the eMMC the run starts from");
    }
    if (!Stat(path, st)) {
        if (!IsFolder(Parent(path))) {
            throw UsageError(subject, "no folder " + Parent(path) + " to write the image in");
        }
        CheckWritableFolder(subject, Parent(path));
        return;
    }
    if (!S_ISREG(st.st_mode)) throw UsageError(subject, "not a file");
    // An image that is written back needs write permission on the file too, not only read
    // permission.
    if (access(path.c_str(), writtenBack ? R_OK | W_OK : R_OK) != 0) {
        throw UsageError(
            subject, std::string(writtenBack ? "cannot read and write it (" : "cannot read it (") +
                         SystemReason() + ")");
    }
    const std::string problem = EmmcBytesProblem(static_cast<uint64_t>(st.st_size), can);
    if (!problem.empty()) {
        throw UsageError(subject, "not an eMMC image for this board: " + problem);
    }
}

void CheckSideFiles(const std::string& path) {
    const std::vector<DosPartition> table =
        ParseDosTable(ReadRange(path, 0, inkflash::kSectorSize));
    std::vector<std::string> missing;
    for (const DosPartition& p : table) {
        const std::string side = path + ".p" + std::to_string(p.number);
        // Only partitions 1 and 2 are asked for, so the message below is worded for one or two
        // missing names.
        if (p.number >= 1 && p.number <= 2 && !Resolves(side)) missing.push_back(side);
    }
    if (missing.empty()) return;
    throw UsageError(Subject("--emmc", path),
                     "a file-backed board keeps each partition in a file beside the image, and " +
                         (missing.size() == 1 ? missing[0] + " is"
                                              : missing[0] + " and " + missing[1] + " are") +
                         " missing; copy them with the image (an image made on a loop device, "
                         "as root, holds its partitions and runs as root)");
}

void CheckInputFile(const std::string& option, const std::string& path) {
    const std::string subject = Subject(option, path);
    struct stat st;
    if (!Stat(path, st)) throw UsageError(subject, "no such file");
    if (!S_ISREG(st.st_mode)) throw UsageError(subject, "not a file");
    if (access(path.c_str(), R_OK) != 0) {
        throw UsageError(subject, "cannot read it (" + SystemReason() + ")");
    }
}

void CheckInputFolder(const std::string& option, const std::string& path) {
    const std::string subject = Subject(option, path);
    struct stat st;
    if (!Stat(path, st)) throw UsageError(subject, "no such folder");
    if (!S_ISDIR(st.st_mode)) throw UsageError(subject, "not a folder");
    // Read permission lists the folder, and search permission is what lets its entries be opened.
    if (access(path.c_str(), R_OK | X_OK) != 0) {
        throw UsageError(subject, "cannot read it (" + SystemReason() + ")");
    }
}

void CheckOutputFolder(const std::string& option, const std::string& path) {
    const std::string subject = Subject(option, path);
    struct stat st;
    // A folder that is there only has to be writable. For a new one the nearest existing folder is
    // tested first, which gives the plainer message, and then the missing folders are made for a
    // trial.
    if (Stat(path, st)) {
        CheckWritableFolder(subject, path);
        return;
    }
    CheckWritableFolder(subject, NearestExisting(path));
    ProbeNewFolder(subject, path);
}

void CheckNewOrEmptyFolder(const std::string& option, const std::string& path) {
    CheckOutputFolder(option, path);
    // CheckOutputFolder accepts a folder with files in it, so this has to be tested separately.
    // With three entries the message names the first and adds "and 2 more".
    const std::vector<std::string> entries = FolderEntries(path);
    if (entries.empty()) return;
    throw UsageError(
        Subject(option, path),
        "the folder is not empty (it holds " + entries.front() +
            (entries.size() > 1 ? " and " + std::to_string(entries.size() - 1) + " more" : "") +
            "); give a new or empty folder, so no earlier file is taken for this "
            "run's");
}

void CheckOutputFile(const std::string& option, const std::string& path,
                     const tools::OutputRules& rules) {
    const std::string subject = Subject(option, path);
    struct stat st;
    // Refuses what is there but is no regular file, such as a folder or a device. An existing
    // regular file goes on to the rules of OutputRefusal.
    if (Stat(path, st) && !S_ISREG(st.st_mode)) throw UsageError(subject, "not a file");
    if (!IsFolder(Parent(path))) {
        throw UsageError(subject, "no folder " + Parent(path) + " to write it in");
    }
    CheckWritableFolder(subject, Parent(path));
    const std::string refusal = tools::OutputRefusal(path, rules);
    if (!refusal.empty()) throw UsageError(subject, refusal);
}

void CheckNotSameFile(const std::string& option, const std::string& path,
                      const std::string& inputOption, const std::string& input) {
    struct stat out, in;
    // An empty path or a file that is not there yet cannot clash, so both pass.
    if (path.empty() || input.empty() || !Stat(path, out) || !Stat(input, in)) return;
    // Device and inode together identify a file, so another spelling of the path, a symbolic link
    // or a hard link to the input is caught as well.
    if (out.st_dev == in.st_dev && out.st_ino == in.st_ino) {
        throw UsageError(Subject(option, path), "the same file as " + inputOption +
                                                    "; it would be "
                                                    "written over");
    }
}

void CheckBoardFolder(const std::string& path) {
    CheckOutputFolder("--board-dir", path);
    // The check above leaves a new folder unmade, so only one that exists is looked into.
    if (IsFolder(path) && !FolderEntries(path).empty()) {
        throw UsageError(Subject("--board-dir", path), "the folder is not empty");
    }
}

void CheckSeconds(const std::string& option, double seconds) {
    // Written as a negation so that NaN is refused too: it compares false with everything, and
    // `seconds <= 0` would let it pass.
    if (!(seconds > 0)) {
        // The stream prints -0.5 as "-0.5", where std::to_string would give "-0.500000".
        std::ostringstream text;
        text << seconds;
        throw UsageError(option + " " + text.str(), "give more than 0 seconds");
    }
}

void CheckTimeout(double seconds) {
    CheckSeconds("--timeout", seconds);
}

}  // namespace inksim
