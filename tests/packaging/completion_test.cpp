// The bash completion (tools/share/completion.bash) against both tools'
// command lines: for every command, "-" offers exactly its options (so none
// is missing and no help-text artefact such as "--no-memo{false}" is
// offered), and after an option that takes a value it offers that option's
// choices, file names where the value is a file or a folder, and nothing
// where it is a number, a size or a name.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/Files.h"
#include "host/Process.h"
#include "tests/packaging/ToolCommandLines.h"

namespace {

using tools::CommandOptions;
using tools::OptionEntry;

// The one file of the folder the completion runs in.
constexpr const char* kFile = "some-file";

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; std::getline(in, word, separator);) {
        if (!word.empty()) words.push_back(word);
    }
    return words;
}

// What the completion should offer after the option, by its value's form.
std::vector<std::string> ExpectedValues(const OptionEntry& option) {
    const std::string& form = option.valueForm;
    const size_t open = form.find('{');
    if (open != std::string::npos) {
        return Split(form.substr(open + 1, form.find('}', open) - open - 1), ',');
    }
    const std::string name = form.substr(0, form.find_first_of(":="));
    static const std::set<std::string> files = {"FILE",  "DIR",      "PATH", "PKG",
                                                "IMAGE", "MANIFEST", "SIG",  "KEY.pub"};
    return files.count(name) > 0 ? std::vector<std::string>{kFile} : std::vector<std::string>{};
}

struct Query {
    std::vector<std::string> words;  // the last one is being completed
    std::vector<std::string> expected;
    std::string what;
};

std::vector<Query> Queries(const std::string& tool, const std::vector<CommandOptions>& program) {
    std::vector<Query> queries;
    for (const CommandOptions& command : program) {
        std::vector<std::string> words{tool};
        if (!command.command.empty()) words.push_back(command.command);
        // Each command's own -h,--help is left out of the list; it completes all the same.
        std::vector<std::string> names = command.command.empty()
                                             ? std::vector<std::string>{}
                                             : std::vector<std::string>{"-h", "--help"};
        for (const OptionEntry& option : command.options) {
            names.insert(names.end(), option.names.begin(), option.names.end());
            if (!option.takesValue) continue;
            std::vector<std::string> valueWords = words;
            valueWords.insert(valueWords.end(), {option.names.front(), ""});
            queries.push_back({valueWords, ExpectedValues(option),
                               "after " + option.names.front() + " " + option.valueForm});
        }
        std::sort(names.begin(), names.end());
        words.push_back("-");
        queries.push_back({words, names, "the options"});
    }
    return queries;
}

std::string Quoted(const std::string& word) {
    return "'" + word + "'";
}

// One line per query: what the completion offers, sorted, blank-separated.
std::vector<std::string> Complete(const std::vector<Query>& queries, const std::string& folder) {
    std::string script = std::string("set -u\nexport LC_ALL=C\nPATH=") + INKPKG_DIR + ":" +
                         INKSIM_DIR + ":$PATH\n. " + INKFLASH_SOURCE_DIR +
                         "/tools/share/completion.bash\n"
                         "q() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMPREPLY=();\n"
                         "  _inkflash_complete; printf '%s\\n' \"${COMPREPLY[*]}\" | tr ' ' '\\n' "
                         "| sort | tr '\\n' ' '; echo; }\ncd " +
                         Quoted(folder) + "\n";
    for (const Query& query : queries) {
        script += "q";
        for (const std::string& word : query.words) script += " " + Quoted(word);
        script += "\n";
    }
    inkflash::host::WriteFile(folder + "/../queries.sh", script);
    const inkflash::host::ProcessResult result =
        inkflash::host::RunProcess({"bash", folder + "/../queries.sh"});
    EXPECT_TRUE(result.Succeeded()) << result.Describe() << ": " << result.err;
    return Split(result.out, '\n');
}

std::string Joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += word + " ";
    return text;
}

using Tool = inkflash::test::ToolCommandLine;

class Completion : public ::testing::TestWithParam<Tool> {};

TEST_P(Completion, OffersWhatTheCommandLineTakes) {
    const Tool& tool = GetParam();
    const std::string top = inkflash::host::TempFolder("completion");
    const std::string folder = top + "/cwd";
    inkflash::host::MakeFolders(folder);
    inkflash::host::WriteFile(folder + "/" + kFile, "");
    const std::vector<Query> queries = Queries(tool.name, tool.commandLine());
    const std::vector<std::string> offered = Complete(queries, folder);
    inkflash::host::RemoveTree(top);
    ASSERT_EQ(offered.size(), queries.size());
    for (size_t i = 0; i < queries.size(); ++i) {
        std::vector<std::string> expected = queries[i].expected;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(offered[i] == " " ? "" : offered[i], Joined(expected))
            << Joined(queries[i].words) << "(" << queries[i].what << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, Completion, ::testing::ValuesIn(inkflash::test::kToolCommandLines),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
