/*
 * Reads the K/N of a shared campaign and picks that share's cuts. ParseShard rejects whatever
 * would break ShardOf's stepping, so a Shard made elsewhere has to keep 1 <= index <= count as
 * well.
 */
#include "tools/inksim/Shard.h"

#include <cstdlib>

#include "tools/inksim/InksimError.h"

namespace inksim {
namespace {

// A whole number from 1, or 0.
int Positive(const std::string& text) {
    // Six digits at most, so the number fits an int. "0", "-1", "+2" and "" give 0, which
    // ParseShard refuses.
    if (text.empty() || text.size() > 6 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    return std::atoi(text.c_str());
}

}  // namespace

std::string Shard::Describe() const {
    return std::to_string(index) + "/" + std::to_string(count);
}

Shard ParseShard(const std::string& text) {
    const size_t slash = text.find('/');
    Shard shard;
    if (slash != std::string::npos) {
        shard.index = Positive(text.substr(0, slash));
        // Only the first slash splits: "2/4/5" leaves "4/5" as the count, which is no number and
        // is refused.
        shard.count = Positive(text.substr(slash + 1));
    }
    if (slash == std::string::npos || shard.index == 0 || shard.count == 0 ||
        shard.index > shard.count) {
        throw UsageError("--shard " + text,
                         "give K/N: the K-th of N shares of the cuts, 1 <= K <= N (for instance "
                         "2/4)");
    }
    return shard;
}

std::vector<PowerCutPlan> ShardOf(const std::vector<PowerCutPlan>& cuts, const Shard& shard) {
    std::vector<PowerCutPlan> share;
    // Share 2/4 of ten cuts takes the indexes 1, 5 and 9. With more shares than cuts the last ones
    // are empty. A count of 0 would never move on.
    for (size_t i = static_cast<size_t>(shard.index - 1); i < cuts.size();
         i += static_cast<size_t>(shard.count)) {
        share.push_back(cuts[i]);
    }
    return share;
}

}  // namespace inksim
