// The configure step's check of a trusted keys file, run as CMake runs it:
// every key line decoded by the updater's own parser, and a line that is no
// key stops it with the file and the line.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "tests/support/Files.h"
#include "tests/support/Process.h"

namespace inkflash::test {
namespace {

struct KeyFileCase {
    const char* name;
    std::string text;  // the keys file
    bool accepted;
    std::string message;  // the error after the file's name; accepted: the key lines
};

void PrintTo(const KeyFileCase& c, std::ostream* os) {
    *os << c.name;
}

std::string OneLine(const std::string& text) {
    std::string line;
    for (char ch : text) {
        const bool blank = ch == ' ' || ch == '\n';
        if (!blank || (!line.empty() && line.back() != ' ')) line += blank ? ' ' : ch;
    }
    return line;
}

class KeyLines : public testing::TestWithParam<KeyFileCase> {};

TEST_P(KeyLines, AreCheckedByTheUpdatersParser) {
    const KeyFileCase& c = GetParam();
    const std::string folder = std::string(INKFLASH_BINARY_DIR) + "/key-line-check";
    std::filesystem::create_directories(folder);
    const std::string keys = folder + "/" + c.name + ".keys";
    WriteFile(keys, c.text);
    const ProcessResult result =
        RunProcess({"cmake", "-DKEYS_FILE=" + keys, "-DSOURCE_DIR=" INKFLASH_SOURCE_DIR,
                    "-DWORK_DIR=" INKFLASH_BINARY_DIR "/src/key-line-check", "-P",
                    INKFLASH_SOURCE_DIR "/cmake/CheckKeyLines.cmake"});
    EXPECT_EQ(result.exitStatus == 0, c.accepted) << result.out << result.err;
    if (c.accepted) {
        EXPECT_NE(result.out.find("key lines: " + c.message), std::string::npos) << result.out;
    } else {
        // CMake wraps its message at the blanks.
        EXPECT_NE(OneLine(result.err).find(keys + c.message), std::string::npos) << result.err;
    }
}

const std::string kKey = "RWSRDiXcdwwzu82VpofbkxiDmumYF+KlguruzgY431Pz8K6XONaxjl5a";
const std::string kComment = "untrusted comment: minisign public key BB330C77DC250E91\n";

INSTANTIATE_TEST_SUITE_P(
    Files, KeyLines,
    testing::Values(KeyFileCase{"with_comment", kComment + kKey + "\n", true, kKey},
                    KeyFileCase{"line_alone_crlf", "\n" + kKey + "\r\n", true, kKey},
                    KeyFileCase{"truncated_key_line", kComment + kKey.substr(0, 40) + "\n", false,
                                ":2: \"" + kKey.substr(0, 40) +
                                    "\": not a public key: the key line is not base64 of 42 bytes"},
                    // Base64 of 42 bytes, but of another algorithm.
                    KeyFileCase{"other_algorithm", kComment + "RX" + kKey.substr(2) + "\n", false,
                                ":2: \"RX" + kKey.substr(2) + "\": not an Ed25519 public key"},
                    KeyFileCase{"no_key", kComment, false, " holds no minisign public key"}),
    [](const testing::TestParamInfo<KeyFileCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace inkflash::test
