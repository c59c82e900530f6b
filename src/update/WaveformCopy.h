// A waveform file of the card as a keyed updater hands it to update-wf: read
// once from the card (its size bounded), hashed on the way and copied into a
// sealed memory file of the updater's own, named after the card file. The
// tool is given that file's /proc/self/fd path, so it reads the bytes that
// were checked, and the card's file is not opened again.
#pragma once

#include <string>

#include "package/BlockList.h"
#include "package/Signature.h"

namespace inkflash {

// Far above any panel's waveform files; each copy is held in memory.
constexpr size_t kMaxWaveformFileSize = 16 * 1024 * 1024;

class WaveformCopy {
  public:
    WaveformCopy() = default;
    ~WaveformCopy();
    WaveformCopy(const WaveformCopy&) = delete;
    WaveformCopy& operator=(const WaveformCopy&) = delete;

    // The card file `value` (relative to the card folder) that `key` names;
    // false with one console line "update-wf not run: ..." when it is no
    // regular file inside the card folder, larger than kMaxWaveformFileSize,
    // unreadable, or cannot be copied.
    [[nodiscard]] bool Copy(const char* key, const char* value);

    const Blake2b512& Blake2b() const { return m_blake2b; }
    const Sha256& Sha256Hash() const { return m_sha256; }
    // The path that reaches the copy from the tool's process (it inherits
    // the descriptor).
    std::string ToolPath() const;

  private:
    [[nodiscard]] bool CopyFrom(int cardFd, const std::string& path);

    int m_fd = -1;
    Blake2b512 m_blake2b{};
    Sha256 m_sha256{};
};

}  // namespace inkflash
