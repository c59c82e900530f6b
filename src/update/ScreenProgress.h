// The image writer's progress on the panel: the file system image's
// percentages drawn over each other at one place, then "100%!", and the
// mismatch box.
#pragma once

#include "storage/WriteProgress.h"

namespace inkflash {

class ScreenProgress : public WriteProgress {
  public:
    void Started(int chunks) override;
    void ChunkVerified(int index, int chunks) override;
    void Mismatch() override;
    void Done() override;

  private:
    // The last percentage shown; the first step of all sets it to its own.
    int m_lastPercent = 0;
    bool m_started = false;
};

// The one of the process: a second image starts from the first one's last
// percentage.
ScreenProgress& ProcessScreenProgress();

}  // namespace inkflash
