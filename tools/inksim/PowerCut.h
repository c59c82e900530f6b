// One power cut during a run: when it falls (at the N-th device write or
// flush of the run, or after some seconds of it) and what a backend saw of it.
#pragma once

#include <cstdint>
#include <string>

namespace inksim {

struct PowerCutPlan {
    enum class Kind { None, Write, Time };
    Kind kind = Kind::None;
    int64_t write = 0;   // Write: the power event (device write or flush) of the run, from 1
    double seconds = 0;  // Time: seconds of the run's starts, from the first one's beginning

    // "write 17", "time 2.5 s"; "none".
    std::string Describe() const;
};

// "write:N" or "time:SECONDS". Throws InksimError naming `option`.
PowerCutPlan ParsePowerCut(const std::string& text, const std::string& option = "--power-cut");

// What a start saw of a power cut.
struct PowerCutSeen {
    bool happened = false;
    // "device write 17 of the run (512 bytes at byte 22528 of /dev/mmcblk0p1, by mkdosfs)"
    std::string what;
    int64_t writesLost = -1;  // the unflushed writes the cut took; -1: not modelled
};

// The folder of the power model inside the sandbox, and under the board's root.
constexpr const char* kPowerModelFolder = "/dev/.power-model";
// The reboot stand-in's switch that makes a reboot end the start, and its
// mark that it did, under the board's root.
constexpr const char* kRebootEndsStart = "/conf/reboot.ends-start";
constexpr const char* kRebootEndedStart = "/log/reboot-ended-start";

}  // namespace inksim
