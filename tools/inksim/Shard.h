// One of N shares of a campaign's cuts (`inksim cuts --shard K/N`), so that
// the parallel jobs of a CI system can run a campaign across machines and
// `inksim cuts-merge` joins their reports. The shares interleave: cut i goes
// to share i mod N, so each holds early and late cuts alike and takes about
// as long as the others.
#pragma once

#include <string>
#include <vector>

#include "tools/inksim/PowerCut.h"

namespace inksim {

struct Shard {
    int index = 1;  // K, from 1
    int count = 1;  // N
    bool Whole() const { return count == 1; }
    // "2/4"
    std::string Describe() const;
};

// "K/N" with 1 <= K <= N. Throws UsageError naming --shard.
Shard ParseShard(const std::string& text);

// The cuts of `shard`, in their order.
std::vector<PowerCutPlan> ShardOf(const std::vector<PowerCutPlan>& cuts, const Shard& shard);

}  // namespace inksim
