/*
 * Copies the data of an image and leaves its holes out. CopySparse first gives a regular target
 * its full size, then asks the file system where each stretch of data begins and ends. CopyRange
 * moves one stretch to the same offset in the other file.
 */
#include "tools/inksim/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "tools/inksim/InksimError.h"
#include "tools/inksim/Subprocess.h"

namespace inksim {
namespace {

void CopyRange(int from, int to, off_t start, off_t end, const std::string& path, CopyStops stops) {
    std::string buffer(1 << 20, '\0');
    while (start < end) {
        if (stops == CopyStops::WhenAsked) ThrowIfStopping();
        const size_t want = static_cast<size_t>(std::min<off_t>(end - start, buffer.size()));
        const ssize_t n = pread(from, buffer.data(), want, start);
        // A read of 0 inside the range means the file shrank during the copy; errno says nothing
        // then.
        if (n <= 0) throw InksimError(path, n < 0 ? SystemReason() : "file ended early");
        // pwrite may take less than it is given; the rest follows at its own offset.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = pwrite(to, buffer.data() + done, n - done, start + done);
            if (w <= 0) throw InksimError(path, SystemReason());
            done += w;
        }
        start += n;
    }
}

}  // namespace

void CopySparse(const std::string& from, const std::string& to, CopyStops stops) {
    inkflash::host::OpenFile in(from, O_RDONLY);
    inkflash::host::OpenFile out(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const off_t size = lseek(in.Get(), 0, SEEK_END);
    if (size < 0) throw InksimError(from, SystemReason());
    // A block device keeps its size; the holes then read as whatever it held,
    // which for a fresh board is zero.
    struct stat st;
    if (fstat(out.Get(), &st) == 0 && S_ISREG(st.st_mode) && ftruncate(out.Get(), size) != 0) {
        throw InksimError(to, SystemReason());
    }
    for (off_t at = 0; at < size;) {
        const off_t data = lseek(in.Get(), at, SEEK_DATA);
        if (data < 0) break;  // only a hole is left
        off_t hole = lseek(in.Get(), data, SEEK_HOLE);
        if (hole < 0) hole = size;
        CopyRange(in.Get(), out.Get(), data, hole, from, stops);
        at = hole;
    }
}

// Beyond the current folder this works on the text alone: the file need not exist, and "/a/x/../b"
// becomes "/a/b".
std::string AbsolutePath(const std::string& path) {
    return std::filesystem::absolute(path).lexically_normal().string();
}

}  // namespace inksim
