// The platform stand-ins' record of their calls (sim/standins/_standin.sh):
// FOLDER/NNNN-TOOL holds the arguments, each ended by a NUL byte, and
// NNNN-TOOL.env the environment where it was asked for.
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

    // The value of NAME in `env`; nullopt when absent or not logged.
    std::optional<std::string> Env(std::string_view name) const;
};

// The calls recorded in `folder`, in the order they were made.
std::vector<Call> ReadCallLog(const std::string& folder);

}  // namespace inkflash::host
