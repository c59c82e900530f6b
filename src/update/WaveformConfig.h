// Pieces of the waveform step that take outside input: the card's lines go
// into the environment of commands that run as root, and its values become
// arguments of a shell command line.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace inkflash {

constexpr int kWaveformConfigLimit = 2048;
constexpr int kCommandLineLimit = 255;
// A keyed updater reads wfconf.ini whole, up to this size, for its signature.
constexpr size_t kMaxSignedConfigSize = 64 * 1024;
// The keys in the order of the tool's arguments.
constexpr const char* kWaveformKeyNames[3] = {"wf_wbf", "wf_info", "wf_cmd"};

// Names that change how the shell or the dynamic loader runs every later
// command (PATH, IFS, LD_*, ...). `length` bytes of `name` count.
bool IsUnsafeEnvironmentName(const char* name, size_t length);

// A card file name that stays inside the card folder: not absolute, and no
// ".." component.
bool StaysInCardFolder(const char* value);

// Puts one configuration line "name=value" into the environment, unless it is
// no assignment or its name is unsafe (a console line says so). Any length.
// 1 when put.
[[nodiscard]] int PutConfigLine(const char* line);

// Builds "update-wf PATH..." into `buffer` (zero-filled first), each path the
// card folder followed by a value, quoted for the shell where it needs it, so
// that it reaches the tool as one argument, unchanged. -1 when the line would
// not fit in kCommandLineLimit characters; else its length.
[[nodiscard]] int BuildWaveformCommand(char* buffer, size_t size, const char* const values[],
                                       int count);

// The same with whole paths, as given.
[[nodiscard]] int BuildToolCommand(char* buffer, size_t size, const char* const paths[], int count);

// Each line of the text as the device takes it (CR and LF end lines, no
// line is empty, each cut at kWaveformConfigLimit bytes).
void ForEachConfigLine(const char* text, size_t length,
                       const std::function<void(const char* line)>& use);

// How many of the wf_wbf, wf_info and wf_cmd values (in that order) the
// command takes: 0 (no command), 2 or 3.
int ChosenFileCount(const char* const values[3]);

// The files that the configuration's own lines (its first `length` bytes)
// hand to the tool, in the order of its arguments: what the device runs it
// with when its environment sets none of the keys.
std::vector<std::string> ConfigFileNames(const char* text, size_t length);

// Puts the lines of the first `length` bytes of wfconf.ini into the
// environment, each through PutConfigLine.
void PutConfigLines(const char* text, size_t length);

// The command that wf_wbf, wf_info and wf_cmd in the environment ask for,
// built into `buffer`; false when none is to run (a console line says why
// when a value is refused).
[[nodiscard]] bool ChooseWaveformCommand(char* buffer, size_t size);

}  // namespace inkflash
