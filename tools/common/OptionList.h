// A tool's command line as its CLI11 app has it: the commands and the
// options of each, so that the manual page can be checked against them.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace tools {

struct OptionEntry {
    std::vector<std::string> names;  // "-o", "--output"
    bool takesValue = false;
    std::string valueForm;  // as the help shows it: "ARCH:{host,armhf}", "FILE", "N:1..10"
};

struct CommandOptions {
    std::string command;  // "" for the tool itself
    std::vector<OptionEntry> options;
};

// The tool first, then each command in the order it was added. Positionals
// are left out, and so is every command's own -h,--help (the page tells of
// it once, among the tool's options).
std::vector<CommandOptions> ListCommandLine(const CLI::App& app);

}  // namespace tools
