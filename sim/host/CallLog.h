// The platform stand-ins' record of their calls (sim/standins/_standin.sh):
// FOLDER/NNNN-TOOL holds the arguments, each ended by a NUL byte, and
// NNNN-TOOL.env the environment where it was asked for, NNNN-TOOL.read what
// the tool noted of its own (update-wf: the SHA-256 of each file it was given).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace inkflash::host {

// One recorded call of a platform stand-in (reboot, mbr, update-wf).
struct Call {
    int seq = 0;  // one sequence across all tools, from 1
    std::string tool;
    std::vector<std::string> args;  // argv[1..], byte for byte
    // NAME=VALUE entries, present when the tool was asked to log its environment.
    std::optional<std::vector<std::string>> env;
    // update-wf: the SHA-256 (hex) of the bytes it read from each argument,
    // "-" for one it could not read.
    std::vector<std::string> reads;

    // The value of NAME in `env`; nullopt when absent or not logged.
    std::optional<std::string> Env(std::string_view name) const;
};

// The calls recorded in `folder`, in the order they were made.
std::vector<Call> ReadCallLog(const std::string& folder);

}  // namespace inkflash::host
