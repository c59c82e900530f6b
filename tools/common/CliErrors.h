// The host tools' command lines: CLI11's parse errors told in the tools' own
// words ("inkpkg: create: unknown option --kernal; did you mean --kernel?"),
// `TOOL help [COMMAND]`, `--version`, and checks whose messages name the
// limits a user can type.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tools {

// A usage error found after parsing, in the tool's words.
class UsageError : public CLI::ParseError {
  public:
    explicit UsageError(const std::string& message)
        : CLI::ParseError("UsageError", message, CLI::ExitCodes::ValidationError) {}
};

// The name of `names` closest to `given` by edit distance, or "" when none is
// close enough to be what was meant.
std::string NearestName(const std::string& given, const std::vector<std::string>& names);
// " (did you mean NAME?)" for the nearest name, or "".
std::string DidYouMean(const std::string& given, const std::vector<std::string>& names);

// The message for a failed parse of `app`: what is wrong, in the tool's
// words, without the tool's name.
std::string UsageMessage(const CLI::App& app, const CLI::ParseError& error);

// Adds `TOOL help [COMMAND]`, which ParseCommandLine answers.
void AddHelpCommand(CLI::App& app);

// Parses `args` (without the program name). Help and the version go to
// `out` with status 0; a usage error goes to `err` as one line
// "TOOL: MESSAGE" with `usageStatus`. Nothing is returned when the command
// line is good and the chosen command should run.
std::optional<int> ParseCommandLine(CLI::App& app, const std::vector<std::string>& args,
                                    std::ostream& out, std::ostream& err, int usageStatus);

// A whole number from `min` to `max`, each refusal saying which bound was passed.
CLI::Validator WholeNumber(long long min, long long max);

}  // namespace tools
