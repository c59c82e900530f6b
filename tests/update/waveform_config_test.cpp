/*
 * Tests the building blocks of the wfconf.ini step one by one: which variable names are refused,
 * which paths stay on the card, how the update-wf command line is quoted and limited, and how a
 * line becomes an environment variable. Command lines are handed to a real sh through ShellWords,
 * so the quoting is judged by the words the shell produces. The configuration line tests change
 * the environment of the test process itself, so they remove the variables they add.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/common/TestTranscript.h"
#include "tests/update/UnsafeNames.h"
#include "update/WaveformConfig.h"

namespace inkflash {
namespace {

TEST(UnsafeEnvironmentName, ShellAndLoaderNamesAreCaught) {
    // Names are compared from their first character and with case: "path" and "OLD_PRELOAD" pass.
    // "LD_" is caught even with nothing after it, while "LD" without the underscore is not.
    struct Row {
        const char* name;
        bool unsafe;
    } rows[] = {
        {"PATH", true},
        {"IFS", true},
        {"ENV", true},
        {"BASH_ENV", true},
        {"SHELLOPTS", true},
        {"BASHOPTS", true},
        {"PS4", true},
        {"GCONV_PATH", true},
        {"GLIBC_TUNABLES", true},
        {"LD_PRELOAD", true},
        {"LD_LIBRARY_PATH", true},
        {"LD_", true},
        {"BASH_FUNC_ls%%", true},
        {"MALLOC_CHECK_", true},
        {"wf_wbf", false},
        {"wf_info", false},
        {"wf_cmd", false},
        {"path", false},
        {"PATHX", false},
        {"XPATH", false},
        {" PATH", false},
        {"LD", false},
        {"OLD_PRELOAD", false},
        {"HOME", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(IsUnsafeEnvironmentName(row.name, std::strlen(row.name)), row.unsafe) << row.name;
    }
    // Only the name part of the line counts.
    EXPECT_TRUE(IsUnsafeEnvironmentName("PATH=/x", 4));
    // The length decides what is compared. With 5 the name is "PATHX", which is allowed; a check
    // that stopped after the first four characters would see PATH and refuse it.
    EXPECT_FALSE(IsUnsafeEnvironmentName("PATHX=/x", 5));
}

TEST(CardFolder, AbsoluteValuesAndParentComponentsLeaveIt) {
    // Only a component that is exactly ".." leaves the folder, so "..wf" and "a/..b/c" stay
    // inside. The rule doesn't resolve the path: "a/../b" is refused although it would end up in
    // the folder again.
    struct Row {
        const char* value;
        bool inside;
    } rows[] = {
        {"wf.wbf", true},       {"sub/wf.wbf", true}, {"./wf.wbf", true},   {"..wf", true},
        {"wf..", true},         {"a/..b/c", true},    {"with blank", true}, {"a//b", true},
        {"/etc/passwd", false}, {"/", false},         {"..", false},        {"../x", false},
        {"a/../b", false},      {"a/..", false},      {"a/../../x", false},
    };
    for (const Row& row : rows) EXPECT_EQ(StaysInCardFolder(row.value), row.inside) << row.value;
}

// What the shell makes of the arguments behind the tool's name.
std::vector<std::string> ShellWords(const std::string& commandLine) {
    // The function returns a value, so GoogleTest's fatal ASSERT macros can't be used in it.
    const std::string tool = "update-wf ";
    EXPECT_EQ(commandLine.compare(0, tool.size(), tool), 0) << commandLine;
    // The arguments are pasted in as they are, so sh itself undoes their quoting; "--" keeps a
    // word with a leading dash from being taken as an option. Each word is printed with a zero
    // byte after it, the one byte an argument can't contain, so newlines and blanks inside a word
    // survive.
    std::string script =
        "set -- " + commandLine.substr(tool.size()) + "; for a; do printf '%s\\0' \"$a\"; done";
    std::vector<std::string> words;
    std::string quotedScript = "'";
    // popen already starts a shell, so the script passes through an outer sh before the inner one.
    // Closing the quote, adding an escaped one and reopening turns it's into it'\''s, and the
    // inner shell receives the script unchanged.
    for (char c : script) quotedScript += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quotedScript += "'";
    FILE* shell = popen(("sh -c " + quotedScript).c_str(), "r");
    // An empty list makes the caller's comparison fail, since its rows all expect at least one
    // word.
    if (shell == nullptr) return words;
    std::string word;
    // c is an int so that EOF stays distinct from each possible byte.
    for (int c; (c = std::fgetc(shell)) != EOF;) {
        if (c == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(c);
        }
    }
    pclose(shell);
    return words;
}

struct CommandCase {
    const char* name;
    std::vector<const char*> values;
    const char* expectedLine;  // nullptr: only the round trip counts
};

void PrintTo(const CommandCase& c, std::ostream* os) {
    *os << c.name;
}

class WaveformCommandTest : public testing::TestWithParam<CommandCase> {};

TEST_P(WaveformCommandTest, EachValueReachesTheToolAsOneArgument) {
    const CommandCase& c = GetParam();
    char buffer[kCommandLineLimit + 1];
    // The returned length leaves out the terminating zero, which is why the buffer has one byte
    // more than the limit.
    int length = BuildWaveformCommand(buffer, sizeof buffer, c.values.data(),
                                      static_cast<int>(c.values.size()));
    ASSERT_GT(length, 0);
    EXPECT_EQ(static_cast<size_t>(length), std::strlen(buffer));
    if (c.expectedLine != nullptr) {
        EXPECT_STREQ(buffer, c.expectedLine);
    }
    std::vector<std::string> expected;
    for (const char* value : c.values) expected.push_back(std::string("/mnt/updatesd/") + value);
    // Checks the meaning and not the spelling of the quotes: another way of quoting passes here as
    // long as sh yields the same words, while expectedLine fixes the exact text.
    EXPECT_EQ(ShellWords(buffer), expected) << buffer;
}

// Plain values stay unquoted; a blank puts the whole path, folder included, in single quotes. The
// rows with nullptr hold characters that sh would expand, split at or run if they were left
// unquoted.
INSTANTIATE_TEST_SUITE_P(
    Values, WaveformCommandTest,
    testing::Values(
        CommandCase{"TwoPlainFiles",
                    {"wf.wbf", "wf.info"},
                    "update-wf /mnt/updatesd/wf.wbf /mnt/updatesd/wf.info"},
        CommandCase{"ThreePlainFiles",
                    {"a.wbf", "b.info", "c.cmd"},
                    "update-wf /mnt/updatesd/a.wbf /mnt/updatesd/b.info /mnt/updatesd/c.cmd"},
        CommandCase{"Blanks",
                    {"with blank.wbf", "tab\there"},
                    "update-wf '/mnt/updatesd/with blank.wbf' '/mnt/updatesd/tab\there'"},
        CommandCase{"SingleQuote",
                    {"it's.wbf", "x"},
                    "update-wf '/mnt/updatesd/it'\\''s.wbf' /mnt/updatesd/x"},
        CommandCase{"CommandSubstitution", {"$(echo run)", "`id`;ls|cat&>x<y"}, nullptr},
        CommandCase{"GlobBackslashQuotes", {"*", "a\\b\"c'd'"}, nullptr},
        CommandCase{"TildeHashBraces", {"~user", "#comment", "!x{a,b}[c]$HOME"}, nullptr},
        CommandCase{"NewlineAndOnlyBlanks", {"line\nbreak", "  "}, nullptr}));

TEST(WaveformCommand, TooLongALineIsRefusedAndLeavesTheBufferEmpty) {
    const std::string prefix = "update-wf /mnt/updatesd/";
    // A two-file line of exactly 255 characters fits; one more does not.
    std::string second = "b";
    // The 14 is the length of "/mnt/updatesd/" and the 1 is the blank between the files. With a
    // limit of 255 that gives 255 - 24 - 1 - 14 - 1 = 215 letters, and the line adds up to exactly
    // 255.
    std::string first(kCommandLineLimit - prefix.size() - 1 - 14 - second.size(), 'a');
    const char* values[] = {first.c_str(), second.c_str()};
    char buffer[kCommandLineLimit + 1];
    EXPECT_EQ(BuildWaveformCommand(buffer, sizeof buffer, values, 2), kCommandLineLimit);

    first += 'a';
    // Appending may move the string's storage, so the pointer has to be taken again.
    values[0] = first.c_str();
    EXPECT_EQ(BuildWaveformCommand(buffer, sizeof buffer, values, 2), -1);
    // The buffer still held the line from the successful call, so an empty string shows that the
    // refusal clears it.
    EXPECT_STREQ(buffer, "");

    // Quoting counts towards the limit.
    std::string quoted(kCommandLineLimit - prefix.size() - 1 - 14 - 1 - 1, ' ');
    // 214 blanks would give a line of 254 characters without quotes, which fits. The two quotes
    // they need bring it to 256, one over the limit.
    values[0] = quoted.c_str();
    values[1] = "b";
    EXPECT_EQ(BuildWaveformCommand(buffer, sizeof buffer, values, 2), -1);
}

class ConfigLineTest : public testing::Test {
  protected:
    // Checks PutConfigLine's result, 1 for a line that was set and 0 for one that was skipped, and
    // returns what it printed so the caller can compare the message.
    std::string Put(const char* line, int expected) {
        test::StdoutCapture capture;
        EXPECT_EQ(PutConfigLine(line), expected) << line;
        return capture.Finish();
    }
};

TEST_F(ConfigLineTest, AssignmentsGoIntoTheEnvironmentWhole) {
    // Starts from an unset variable, so the value read afterwards can only come from the line.
    unsetenv("inkflash_key");
    EXPECT_EQ(Put("inkflash_key=first value ", 1), "");
    EXPECT_STREQ(std::getenv("inkflash_key"), "first value ");
    // Only the first "=" separates name and value; later ones belong to the value.
    EXPECT_EQ(Put("inkflash_key=a=b", 1), "");
    EXPECT_STREQ(std::getenv("inkflash_key"), "a=b");
    // An empty value sets the variable to an empty string and doesn't remove it.
    EXPECT_EQ(Put("inkflash_key=", 1), "");
    EXPECT_STREQ(std::getenv("inkflash_key"), "");
    // Blanks aren't trimmed, so this sets a second variable whose name begins with a blank. Both
    // need their own unsetenv below.
    EXPECT_EQ(Put(" inkflash_key=x", 1), "");
    EXPECT_STREQ(std::getenv(" inkflash_key"), "x");
    unsetenv("inkflash_key");
    unsetenv(" inkflash_key");
    // Any length: a caller other than the file's reader may pass longer lines.
    const std::string longName(3 * kWaveformConfigLimit, 'n');
    EXPECT_EQ(Put((longName + "=v").c_str(), 1), "");
    EXPECT_STREQ(std::getenv(longName.c_str()), "v");
    unsetenv(longName.c_str());
}

TEST_F(ConfigLineTest, UnsafeNamesAndNonAssignmentsAreSkippedWithALine) {
    // Copied into a string, because the pointer from getenv may not survive changes to the
    // environment.
    std::string path = std::getenv("PATH");
    EXPECT_EQ(Put("PATH=/mnt/updatesd", 0),
              "wfconf.ini: skipped PATH, it would change how every later command runs\n");
    EXPECT_EQ(Put("LD_PRELOAD=/mnt/updatesd/x.so", 0),
              "wfconf.ini: skipped LD_PRELOAD, it would change how every later command runs\n");
    // Holds only if the tests themselves are started without LD_PRELOAD.
    EXPECT_EQ(std::getenv("LD_PRELOAD"), nullptr);
    EXPECT_EQ(std::getenv("PATH"), path);

    setenv("inkflash_keep", "kept", 1);
    // With glibc, putenv given a name without "=" removes that variable. The value "kept" staying
    // in place shows that such a line isn't passed on.
    EXPECT_EQ(Put("inkflash_keep", 0), "wfconf.ini: skipped \"inkflash_keep\", not name=value\n");
    EXPECT_STREQ(std::getenv("inkflash_keep"), "kept");
    EXPECT_EQ(Put("=value", 0), "wfconf.ini: skipped \"=value\", not name=value\n");
    unsetenv("inkflash_keep");
}

std::string EnvironmentValue(const char* name) {
    // The leading "=" keeps a variable whose value is the word unset, returned as "=unset", apart
    // from one that doesn't exist.
    const char* value = std::getenv(name);
    return value != nullptr ? std::string("=") + value : "unset";
}

// One row per name of the skip list: refused with its line, the environment
// left as it was.
class SkipListTest : public ConfigLineTest, public testing::WithParamInterface<const char*> {};

TEST_P(SkipListTest, TheNameIsNotSet) {
    const char* name = GetParam();
    EXPECT_TRUE(IsUnsafeEnvironmentName(name, std::strlen(name)));
    // Some listed names, such as PATH, are normally set while the tests run, so the value is
    // compared with its earlier state and not with "unset".
    const std::string before = EnvironmentValue(name);
    EXPECT_EQ(Put((std::string(name) + "=/mnt/updatesd/card").c_str(), 0),
              "wfconf.ini: skipped " + std::string(name) +
                  ", it would change how every later command runs\n");
    EXPECT_EQ(EnvironmentValue(name), before);
}

// GoogleTest accepts only letters, digits and underscores in these names, so "BASH_FUNC_ls%%"
// becomes "BASH_FUNC_ls__". Names must also be unique, so two entries that differ only in replaced
// characters would clash.
std::string TestName(const testing::TestParamInfo<const char*>& info) {
    std::string name;
    for (const char* p = info.param; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(EveryName, SkipListTest, testing::ValuesIn(test::kUnsafeCardNames),
                         TestName);

// Names next to the list's that a card may set.
TEST(SkipList, NeighboursOfItsNamesAreSet) {
    // Longer, shorter and prefixed forms of listed names. They fail if a name that should match as
    // a whole is matched by its beginning or anywhere inside.
    for (const char* name : {"TMPDIRS", "XTMPDIR", "NIS", "PYTHON", "PYTHONPATHS", "PERL5", "NODE",
                             "NODE_ENV", "LUA", "RUBY", "ENVIRONMENT", "BASH"}) {
        EXPECT_FALSE(IsUnsafeEnvironmentName(name, std::strlen(name))) << name;
    }
}

}  // namespace
}  // namespace inkflash
