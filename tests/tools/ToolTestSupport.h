// Helpers for the tool tests: a temporary folder (inkpkg and inksim alike),
// files in it, and inkpkg run in-process with its output captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/DosTable.h"
#include "tests/support/Board.h"
#include "tests/support/Files.h"

namespace inkflash::test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

  private:
    std::string m_path;
};

// A sparse file of `size` bytes.
void MakeSparseFile(const std::string& path, uint64_t size);
// `size` bytes that look random and differ per seed and position.
std::string Noise(size_t size, unsigned seed);
std::string LittleEndian32(int32_t value);
// A first sector of 512 bytes with these entries of a DOS partition table.
std::string FirstSector(const std::vector<inkflash::DosPartition>& entries, bool signature = true);

// A file-backed board's partitions are files of their own; the eMMC gets the
// table that names them, as a reader's eMMC has it, so that the plan finds
// partition 2 where the updater does.
void WritePartitionTable(const Board& board);

struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
};

// `terminal`: the tool may show progress lines on its error stream.
ToolResult RunTool(const std::vector<std::string>& args, bool terminal = false);
// With `input` on the tool's standard input.
ToolResult RunToolWithInput(const std::vector<std::string>& args, const std::string& input);

// `inkpkg check`'s lines before the section digests that end them.
std::string WithoutDigests(const std::string& checkOutput);

// A JSON document's text without the lines of "$schema", "tool" and
// "startedAt" (which JsonOutput.SaysWhoWroteItAndWhen holds), for tests that
// compare the rest to the letter. Unchanged when they are not there.
std::string WithoutOrigin(const std::string& json);

// inkpkg run with each of these command lines, one after the other, as a
// golden file shows it: "$ inkpkg ARGS", each line of the standard output
// after "1| " and of the error stream after "2| ", then "exit N".
std::string Transcript(const std::vector<std::vector<std::string>>& commandLines);

// `output` against tests/tools/golden/NAME, masked as ToolOutput.h says, with
// `dir` shown as "<DIR>".
::testing::AssertionResult MatchesToolGolden(const std::string& name, const std::string& output,
                                             const TempDir& dir);

}  // namespace inkflash::test
