// The writer's progress as it tells it: every call, in order, as text
// ("started 4", "chunk 0/4", "mismatch", "done").
#pragma once

#include <string>
#include <vector>

#include "storage/WriteProgress.h"

namespace inkflash::test {

class RecordingProgress : public WriteProgress {
  public:
    std::vector<std::string> calls;

    void Started(int chunks) override { calls.push_back("started " + std::to_string(chunks)); }
    void ChunkVerified(int index, int chunks) override {
        calls.push_back("chunk " + std::to_string(index) + "/" + std::to_string(chunks));
    }
    void Mismatch() override { calls.push_back("mismatch"); }
    void Done() override { calls.push_back("done"); }
};

// What an image shown in percentages of `chunks` whole chunks tells when it lands.
inline std::vector<std::string> LandedInPercentages(int chunks) {
    std::vector<std::string> calls = {"started " + std::to_string(chunks)};
    for (int i = 0; i < chunks; ++i) {
        calls.push_back("chunk " + std::to_string(i) + "/" + std::to_string(chunks));
    }
    calls.push_back("done");
    return calls;
}

}  // namespace inkflash::test
