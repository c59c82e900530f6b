// The eMMC's volatile write cache, as the in-process fault injector and the
// power model for real programs both keep it: until a flush of its path a
// write may or may not be on the medium; a power cut loses every such write,
// which puts back what the medium held before, the latest write first (so
// that overlapping writes end at the oldest bytes). Header only: the preload
// that carries the power model is built without the sanitizers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace inkflash::fault {

// What one write overwrote.
struct Overwritten {
    std::string path;
    int64_t position = 0;
    std::string before;
};

class WriteCache {
  public:
    // Before the write lands: the bytes it is about to replace.
    void Wrote(Overwritten write) { m_unflushed.push_back(std::move(write)); }
    // Every write of the path so far is on the medium.
    void Flushed(const std::string& path) {
        m_unflushed.erase(std::remove_if(m_unflushed.begin(), m_unflushed.end(),
                                         [&](const Overwritten& w) { return w.path == path; }),
                          m_unflushed.end());
    }
    size_t UnflushedCount() const { return m_unflushed.size(); }
    // What a power cut puts back, in the order to put it back; the cache is
    // empty afterwards.
    std::vector<Overwritten> LosePower() {
        std::vector<Overwritten> lost(m_unflushed.rbegin(), m_unflushed.rend());
        m_unflushed.clear();
        return lost;
    }

  private:
    std::vector<Overwritten> m_unflushed;  // oldest first
};

}  // namespace inkflash::fault
