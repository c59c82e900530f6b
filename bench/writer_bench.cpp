// The image writer's per-chunk costs besides its system calls: the digest of
// the medium check (fed each chunk on the way out and each 1 MiB block of the
// read-back) and the progress report (one call per chunk of a kind shown in
// percentages, a screen message at each new percentage), for the file system
// and the recovery file system kinds. Opens the framebuffer on the fake e-ink
// driver, so it runs inside the device sandbox:
//
//   writer_bench FS_BYTES RCFS_BYTES ROUNDS
//
// Prints, per kind (by its tag): "KIND digest CHUNK CALLS_PER_CHUNK NS_PER_CHUNK" and
// "KIND progress CHUNK CALLS_PER_CHUNK NS_PER_CHUNK REFRESHES", the best of
// ROUNDS rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/ModuleKinds.h"
#include "display/eink.h"
#include "fake_eink/fake_eink.h"
#include "storage/MediumDigest.h"
#include "update/ScreenProgress.h"

namespace {

using Clock = std::chrono::steady_clock;

volatile int g_sink = 0;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// As the writer feeds it: every chunk written, then the image's bytes again
// in the read-back's large blocks. The bytes stay the same buffer, so this
// is the digest's own cost with the data in the processor's cache.
double DigestSeconds(long long imageBytes, int chunk, const std::vector<unsigned char>& bytes) {
    const Clock::time_point start = Clock::now();
    inkflash::MediumDigest written;
    for (long long at = 0; at < imageBytes; at += chunk) {
        written.Add(bytes.data(), static_cast<size_t>(std::min<long long>(chunk, imageBytes - at)));
    }
    inkflash::MediumDigest onMedium;
    for (long long at = 0; at < imageBytes; at += inkflash::kMediumReadBlock) {
        onMedium.Add(bytes.data(), static_cast<size_t>(std::min<long long>(
                                       inkflash::kMediumReadBlock, imageBytes - at)));
    }
    // Compared as the writer does; the result itself is not of interest.
    g_sink = g_sink + (written.Finish() == onMedium.Finish() ? 1 : 0);
    const double seconds = SecondsSince(start);
    return seconds;
}

// The writer's calls of the progress report for one image, percentages drawn.
double ProgressSeconds(int chunks) {
    inkflash::ScreenProgress progress;
    const Clock::time_point start = Clock::now();
    progress.Started(chunks);
    for (int i = 0; i < chunks; ++i) progress.ChunkVerified(i, chunks);
    progress.Done();
    return SecondsSince(start);
}

size_t RefreshRequests() {
    size_t refreshes = 0;
    for (const fake_eink::Request& request : fake_eink::recorded_requests()) {
        if (request.number != fake_eink::kQueryRequest && request.number != 100) ++refreshes;
    }
    return refreshes;
}

void MeasureKind(inkflash::ModuleKind kind, long long imageBytes, int rounds) {
    const inkflash::ModuleKindInfo& info = inkflash::Info(kind);
    const long long chunks = (imageBytes + info.chunk - 1) / info.chunk;
    std::vector<unsigned char> bytes(static_cast<size_t>(inkflash::kMediumReadBlock));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 131 + 7);
    double digest = 1e9;
    for (int r = 0; r < rounds; ++r)
        digest = std::min(digest, DigestSeconds(imageBytes, info.chunk, bytes));
    const double digestCalls =
        1.0 + static_cast<double>(info.chunk) / static_cast<double>(inkflash::kMediumReadBlock);
    std::printf("%s digest %d %.4f %.1f\n", info.tag, info.chunk, digestCalls,
                digest * 1e9 / static_cast<double>(chunks));
    if (!info.showsProgress) {
        std::printf("%s progress %d 0 0 0\n", info.tag, info.chunk);
        return;
    }
    double progress = 1e9;
    size_t refreshes = 0;
    for (int r = 0; r < rounds; ++r) {
        fake_eink::Config config;  // 600 x 800 x 16, as the boards of bench/run-bench
        config.frames = false;
        fake_eink::reset(config);
        if (eink_init() != 0) {
            std::fprintf(stderr, "writer_bench: the framebuffer did not open\n");
            std::exit(1);
        }
        const size_t before = RefreshRequests();
        progress = std::min(progress, ProgressSeconds(static_cast<int>(chunks)));
        refreshes = RefreshRequests() - before;
        eink_deinit();
    }
    std::printf("%s progress %d 1 %.1f %zu\n", info.tag, info.chunk,
                progress * 1e9 / static_cast<double>(chunks), refreshes);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: writer_bench FS_BYTES RCFS_BYTES ROUNDS\n");
        return 2;
    }
    const int rounds = std::max(1, std::atoi(argv[3]));
    MeasureKind(inkflash::ModuleKind::FileSystem, std::atoll(argv[1]), rounds);
    MeasureKind(inkflash::ModuleKind::RecFileSystem, std::atoll(argv[2]), rounds);
    return 0;
}
