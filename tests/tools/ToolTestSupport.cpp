/*
 * Builds the inputs of tool tests and turns what inkpkg did into text that can be compared.
 * RunTool and RunToolWithInput hand string streams to RunInkpkg and return its status with both
 * texts. Transcript joins several such runs into one text, and WithoutDigests and WithoutOrigin
 * cut parts out of a single output. MatchesToolGolden masks the temporary folder's path, so that a
 * golden file does not depend on where the folder was made.
 */
#include "tests/tools/ToolTestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "common/BoardPaths.h"
#include "common/LittleEndian.h"
#include "common/ModuleKinds.h"
#include "host/Process.h"
#include "tests/support/ToolOutput.h"
#include "tools/inkpkg/Cli.h"

namespace inkflash::test {

TempDir::TempDir() : m_path(host::TempFolder("tool-test")) {}

// Removes the folder with all that a test put in it; as copying is deleted, no second object
// removes the same tree.
TempDir::~TempDir() {
    host::RemoveTree(m_path);
}

void MakeSparseFile(const std::string& path, uint64_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        throw std::runtime_error("cannot make " + path);
    }
    close(fd);
}

std::string Noise(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods. With seed 0 the first state is 1103527590, which gives the byte 65.
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::string LittleEndian32(int32_t value) {
    std::string bytes(4, '\0');
    inkflash::StoreLE32(value, &bytes[0]);
    return bytes;
}

std::string FirstSector(const std::vector<inkflash::DosPartition>& entries, bool signature) {
    std::string sector(512, '\0');
    for (const auto& e : entries) {
        // Entries take 16 bytes each from byte 446 on, and their numbers count from 1: entry 2
        // starts at 462, with its type at 466, its first sector at 470 and its length at 474.
        const size_t at = 446 + 16 * (e.number - 1);
        sector[at + 4] = static_cast<char>(e.type);
        sector.replace(at + 8, 4, LittleEndian32(static_cast<int32_t>(e.start)));
        sector.replace(at + 12, 4, LittleEndian32(static_cast<int32_t>(e.sectors)));
    }
    if (signature) sector[510] = '\x55', sector[511] = '\xAA';
    return sector;
}

void WritePartitionTable(const Board& board) {
    if (board.IsLoopBoard() || !Exists(board.Path(inkflash::kFileSystemPartition))) return;
    const uint64_t p1 = board.Read(inkflash::kFatPartition).size() / inkflash::kSectorSize;
    const uint64_t p2 = board.Read(inkflash::kFileSystemPartition).size() / inkflash::kSectorSize;
    // Partition 2 follows partition 1 directly: if the first has 1000 sectors, the second starts
    // at sector 3048.
    board.WriteAt(inkflash::kWholeEmmc, 0,
                  FirstSector({{1, 0x0c, 2048, p1}, {2, 0x83, 2048 + p1, p2}}));
}

ToolResult RunTool(const std::vector<std::string>& args, bool terminal) {
    std::ostringstream out;
    std::ostringstream err;
    ToolResult result;
    result.status = inkpkg::RunInkpkg(args, out, err, terminal);
    result.out = out.str();
    result.err = err.str();
    return result;
}

ToolResult RunToolWithInput(const std::vector<std::string>& args, const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    ToolResult result;
    result.status = inkpkg::RunInkpkg(args, out, err, false, &in);
    result.out = out.str();
    result.err = err.str();
    return result;
}

std::string WithoutDigests(const std::string& checkOutput) {
    // Without the heading, find gives npos and the whole text is returned.
    return checkOutput.substr(0, checkOutput.find("sha256 of the data:\n"));
}

std::string WithoutOrigin(const std::string& json) {
    const size_t from = json.find("\n  \"$schema\": ");
    const size_t started = json.find("\n  \"startedAt\": ", from);
    if (from == std::string::npos || started == std::string::npos) return json;
    // The cut ends before the line break that closes the startedAt line, so the text in front
    // joins the next line. The two spaces in the search strings keep more deeply nested keys from
    // matching.
    const size_t to = json.find('\n', started + 1);
    return json.substr(0, from) + json.substr(to);
}

namespace {

// A last line without a line break is marked, so "a" and "a\n" stay distinct; empty text gives no
// lines at all.
std::string Prefixed(const std::string& text, const std::string& prefix) {
    std::string lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        lines += prefix + line + (end == std::string::npos ? "\\ no line end\n" : "\n");
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

}  // namespace

std::string Transcript(const std::vector<std::vector<std::string>>& commandLines) {
    std::string text;
    for (const auto& args : commandLines) {
        // The runs share the file system, so a later command sees the files an earlier one wrote.
        const ToolResult result = RunTool(args);
        text += "$ inkpkg" + (args.empty() ? "" : " " + host::CommandLine(args)) + "\n";
        text += Prefixed(result.out, "1| ") + Prefixed(result.err, "2| ");
        text += "exit " + std::to_string(result.status) + "\n";
    }
    return text;
}

::testing::AssertionResult MatchesToolGolden(const std::string& name, const std::string& output,
                                             const TempDir& dir) {
    return MatchesToolGolden("tools", name, output, {{dir.Path(), "<DIR>"}});
}

}  // namespace inkflash::test
