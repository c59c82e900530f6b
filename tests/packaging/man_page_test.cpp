// The manual pages (tools/share/*.1.scd) against the tools' own command
// lines, both ways: every command has its heading and every option its
// entry, and every entry names an option that the command has. A failure
// says which option is missing where, so that adding an option to a tool and
// to its page go together.
//
// The page's form that this reads: under OPTIONS the tool's own options;
// under COMMANDS a heading "## TOOL COMMAND ..." per command, and headings
// that name several commands for the options they share ("## Options of run,
// cuts and demo"); an option's entry is a line "*-o*, *--output* _PKG_" (its
// names, then its value if it takes one) that applies to every command its
// heading names.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/packaging/ToolCommandLines.h"
#include "tools/inkpkg/Findings.h"

namespace {

using tools::CommandOptions;
using tools::OptionEntry;

// Compares each tool's manual page with the option tables of its command line and collects every
// difference as a line of text. PageReader turns the page into entries, command headings and
// synopsis text; CheckPage then compares in both directions and adds the synopsis check. Problems
// are gathered in one list instead of failing at the first, so a single run shows all of them. The
// same CheckPage runs on the real pages and on a small made-up page that is damaged in one way per
// row. A separate test compares the FINDINGS section with the finding codes.
struct PageEntry {
    int line = 0;
    std::vector<std::string> commands;  // "" for the tool itself
    std::vector<std::string> names;
    bool takesValue = false;
};

// Filled by PageReader. The problems here are those seen while reading, before any comparison with
// the options; CheckPage starts its own list from them.
struct Page {
    std::vector<PageEntry> entries;
    std::vector<std::string> commandHeadings;  // COMMAND of each "## TOOL COMMAND"
    std::string synopsis;                      // the SYNOPSIS section's lines
    std::vector<std::string> problems;
};

// Punctuation becomes blanks before the split, so "Options of run, cuts and demo" gives "run" and
// not "run,", which would match no command.
std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(std::regex_replace(text, std::regex("[,;()]"), " "));
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

bool Has(const std::vector<std::string>& items, const std::string& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

std::string Join(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// "*-o*, *--output* _PKG_": the names, and whether a value follows.
PageEntry ParseEntry(const std::string& text) {
    // Anchored at the start, so each pass takes one name off the front together with the ", "
    // after it. "*-o*, *--output* _FILE_" gives -o, then --output, and leaves " _FILE_".
    static const std::regex name(R"(^\*(-[^*]+)\*(, )?)");
    PageEntry entry;
    std::string rest = text;
    for (std::smatch match; std::regex_search(rest, match, name);) {
        // The page may escape characters with a backslash; the option tables hold the plain name.
        // The match points into rest, so it must be read before rest is replaced below.
        entry.names.push_back(std::regex_replace(match[1].str(), std::regex(R"(\\)"), ""));
        rest = match.suffix();
    }
    // The names are gone by now, so an underscore can only come from what follows them, such as "
    // _FILE_".
    entry.takesValue = rest.find('_') != std::string::npos;
    return entry;
}

// Reads one page line by line, with the current section and heading as its state. The page and
// that state are members and are not reset, so a reader serves for a single Read.
class PageReader {
  public:
    PageReader(const std::string& tool, const std::vector<std::string>& commands)
        : m_tool(tool), m_commands(commands) {}

    Page Read(std::istream& text, const std::string& pageName) {
        int number = 0;
        bool literal = false;  // inside ``` ... ```, where nothing is a heading
        for (std::string line; std::getline(text, line);) {
            // Counted before any line is skipped, so that the numbers in the messages are those of
            // the file.
            ++number;
            const std::string where = pageName + ":" + std::to_string(number);
            if (line.rfind("```", 0) == 0) literal = !literal;
            if (literal) continue;
            // Tested before the synopsis branch: the next section's title has to end the synopsis
            // instead of becoming part of it. A "## " line does not match here, as its second
            // character is no blank.
            if (line.rfind("# ", 0) == 0) {
                Section(line.substr(2));
            } else if (m_synopsis) {
                m_page.synopsis += line + "\n";
            } else if (line.rfind("## ", 0) == 0 && m_collecting) {
                Heading(line.substr(3), where);
            } else if (line.rfind("*-", 0) == 0 && m_collecting) {
                Entry(line, number, where);
            }
        }
        return m_page;
    }

  private:
    // A new section forgets the last heading. Under OPTIONS entries belong at once to the tool
    // itself, the command ""; under COMMANDS the list stays empty until a heading fills it, so an
    // entry before the first heading is reported.
    void Section(const std::string& title) {
        m_collecting = title == "OPTIONS" || title == "COMMANDS";
        m_synopsis = title == "SYNOPSIS";
        m_current = title == "OPTIONS" ? std::vector<std::string>{""} : std::vector<std::string>{};
    }

    void Heading(const std::string& text, const std::string& where) {
        const std::vector<std::string> words = Words(text);
        m_current.clear();
        // Words that are no command are passed over: "Options of run and demo" leaves run and
        // demo.
        for (const std::string& word : words) {
            if (Has(m_commands, word)) m_current.push_back(word);
        }
        // A heading that starts with the tool's name belongs to the one command after it, even if
        // later words happen to be command names too. Only such headings are recorded as a
        // command's own.
        if (words.size() >= 2 && words[0] == m_tool) {
            if (!Has(m_commands, words[1])) {
                m_page.problems.push_back(where + ": the heading \"" + text + "\" is for " +
                                          m_tool + " " + words[1] + ", which is no command of " +
                                          m_tool);
            }
            m_page.commandHeadings.push_back(words[1]);
            m_current = {words[1]};
        } else if (m_current.empty()) {
            m_page.problems.push_back(where + ": the heading \"" + text +
                                      "\" names no command of " + m_tool);
        }
    }

    void Entry(const std::string& line, int number, const std::string& where) {
        // Happens before the first heading under COMMANDS, and after a heading that names no
        // command.
        if (m_current.empty()) {
            m_page.problems.push_back(where + ": " + line + " stands under no command's heading");
            return;
        }
        PageEntry entry = ParseEntry(line);
        entry.line = number;
        entry.commands = m_current;
        // One entry is kept with all its commands; the checks later go through them one by one.
        m_page.entries.push_back(entry);
    }

    std::string m_tool;
    std::vector<std::string> m_commands;
    Page m_page;
    bool m_collecting = false;
    bool m_synopsis = false;
    std::vector<std::string> m_current;
};

// The line of the page's form for the option.
std::string EntryLine(const OptionEntry& option) {
    std::string line;
    for (const std::string& name : option.names) line += (line.empty() ? "*" : ", *") + name + "*";
    // The table's own word for the value is not used: an option with FILE is still suggested with
    // _VALUE_.
    return line + (option.takesValue ? " _VALUE_" : "");
}

// For messages: tool "t" with command "run" is "t run", and with the empty command just "t".
std::string Named(const std::string& tool, const std::string& command) {
    return command.empty() ? tool : tool + " " + command;
}

// Any of an option's names finds it. The pointer leads into the caller's table and is valid only
// as long as that table is.
const OptionEntry* FindOption(const CommandOptions& command, const std::string& name) {
    for (const OptionEntry& option : command.options) {
        if (Has(option.names, name)) return &option;
    }
    return nullptr;
}

// The program's options that the page lacks.
void CheckProgramAgainstPage(const std::string& tool, const std::string& pageName,
                             const std::vector<CommandOptions>& program, const Page& page,
                             std::vector<std::string>& problems) {
    for (const CommandOptions& command : program) {
        // The tool itself has no heading, as its options stand under OPTIONS. A shared heading
        // such as "Options of run and demo" does not count as a command's own.
        if (!command.command.empty() && !Has(page.commandHeadings, command.command)) {
            problems.push_back(Named(tool, command.command) + ": a command with no heading \"## " +
                               Named(tool, command.command) + "\" under COMMANDS in " + pageName);
        }
        for (const OptionEntry& option : command.options) {
            // Each name is looked up by itself, so an entry that leaves out only the short form is
            // found: with -o missing, --output still passes and -o is reported.
            for (const std::string& name : option.names) {
                const bool documented =
                    std::any_of(page.entries.begin(), page.entries.end(), [&](const PageEntry& e) {
                        // Both must hold for the same entry: --force under run alone does not
                        // document the --force of demo.
                        return Has(e.commands, command.command) && Has(e.names, name);
                    });
                if (documented) continue;
                problems.push_back(
                    Named(tool, command.command) + " " + name + ": an option with no entry in " +
                    pageName + "; add a line \"" + EntryLine(option) + "\" and its text under " +
                    (command.command.empty()
                         ? "OPTIONS"
                         : "\"## " + Named(tool, command.command) + "\" (or a heading that names " +
                               command.command + " among others)"));
            }
        }
    }
}

// The page's entries that the program lacks or tells otherwise.
void CheckPageAgainstProgram(const std::string& tool, const std::string& pageName,
                             const std::vector<CommandOptions>& program, const Page& page,
                             std::vector<std::string>& problems) {
    for (const PageEntry& entry : page.entries) {
        const std::string where = pageName + ":" + std::to_string(entry.line) + ": ";
        // An entry under a shared heading is checked for each command, so one wrong line can give
        // several problems with the same line number.
        for (const std::string& name : entry.commands) {
            const auto command =
                std::find_if(program.begin(), program.end(),
                             [&](const CommandOptions& c) { return c.command == name; });
            const OptionEntry* option =
                entry.names.empty() ? nullptr : FindOption(*command, entry.names.front());
            if (option == nullptr) {
                problems.push_back(where + Join(entry.names) + " stands under a heading for " +
                                   Named(tool, name) + ", which has no such option");
                // Without an option there are no names and no value to compare.
                continue;
            }
            // The option was found by the entry's first name alone, so the rest may still differ.
            // Copies are sorted, because the order of the names does not matter; the message shows
            // both lists in their own order.
            std::vector<std::string> names = entry.names;
            std::vector<std::string> wanted = option->names;
            std::sort(names.begin(), names.end());
            std::sort(wanted.begin(), wanted.end());
            if (names != wanted) {
                problems.push_back(where + "the entry names " + Join(entry.names) + "; " +
                                   Named(tool, name) + "'s option is " + Join(option->names));
            }
            // Checked even when the names differ, so both faults of an entry show in one run.
            if (entry.takesValue != option->takesValue) {
                problems.push_back(where + Join(entry.names) + " of " + Named(tool, name) +
                                   (option->takesValue ? " takes a value; the entry shows none"
                                                       : " takes no value; the entry shows one"));
            }
        }
    }
}

// The order of the problems is fixed: those from reading, options the page lacks, entries the
// program does not bear out, then the synopsis. ManPageCheck compares the whole text and depends
// on it.
std::vector<std::string> CheckPage(const std::string& tool, const std::string& pageName,
                                   std::istream& text, const std::vector<CommandOptions>& program) {
    std::vector<std::string> commands;
    for (const CommandOptions& command : program) {
        // The tool itself is left out, so that neither headings nor the synopsis are searched for
        // an empty name.
        if (!command.command.empty()) commands.push_back(command.command);
    }
    const Page page = PageReader(tool, commands).Read(text, pageName);
    std::vector<std::string> problems = page.problems;
    CheckProgramAgainstPage(tool, pageName, program, page, problems);
    CheckPageAgainstProgram(tool, pageName, program, page, problems);
    // "*inkpkg blocks*", or "*run*" after "*inksim* [*--board*]".
    for (const std::string& command : commands) {
        // The closing star keeps a command from being found in a longer name that begins with it.
        // The blank in the second form makes it a word of its own.
        if (page.synopsis.find("*" + tool + " " + command + "*") == std::string::npos &&
            page.synopsis.find(" *" + command + "*") == std::string::npos) {
            problems.push_back(Named(tool, command) + ": a command that the SYNOPSIS of " +
                               pageName + " does not show");
        }
    }
    return problems;
}

// One line per problem, each ended by a newline; no problems give an empty string.
std::string Lines(const std::vector<std::string>& problems) {
    std::string text;
    for (const std::string& problem : problems) text += problem + "\n";
    return text;
}

using Tool = inkflash::test::ToolCommandLine;

class ManPage : public ::testing::TestWithParam<Tool> {};

TEST_P(ManPage, AgreesWithTheCommandLine) {
    const Tool& tool = GetParam();
    // Kept relative to the source folder, since this is the name that the messages show.
    const std::string page = std::string("tools/share/") + tool.name + ".1.scd";
    std::ifstream text(std::string(INKFLASH_SOURCE_DIR) + "/" + page);
    // Without this stop, a page that cannot be opened would read as empty and every option would
    // be reported as missing.
    ASSERT_TRUE(text) << page;
    const std::vector<std::string> problems = CheckPage(tool.name, page, text, tool.commandLine());
    EXPECT_TRUE(problems.empty()) << Lines(problems);
}

// The tool's name becomes part of the test's name, so it may hold only letters, digits and
// underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Tools, ManPage, ::testing::ValuesIn(inkflash::test::kToolCommandLines),
                         [](const auto& info) { return std::string(info.param.name); });

// The check itself, on a small page and command line: each way the two can
// drift apart is named.
TEST(ManPageCheck, NamesWhatIsMissingWhere) {
    // --force belongs to both commands, which lets the rows test a shared heading. The value name
    // FILE takes no part in the comparison.
    const std::vector<CommandOptions> program = {
        {"", {{{"-h", "--help"}, false, ""}, {{"--version"}, false, ""}}},
        {"run", {{{"-o", "--output"}, true, "FILE"}, {{"--force"}, false, ""}}},
        {"demo", {{{"--force"}, false, ""}}},
    };
    const std::string good =
        "# OPTIONS\n*-h*, *--help*\n*--version*\n"
        "# COMMANDS\n## t run\n*-o*, *--output* _FILE_\n## t demo\n"
        "## Options of run and demo\n*--force*\n"
        "# SYNOPSIS\n*t run* _FILE_++\n*t* [*-x*] *demo*\n";
    const struct Row {
        const char* name;
        std::string from, to;  // the change to the good page
        std::string problem;   // the lines it makes
    } rows[] = {
        {"missing option", "*--version*\n", "",
         "t --version: an option with no entry in t.1; "
         "add a line \"*--version*\" and its text under "
         "OPTIONS"},
        {"missing in one command", "## Options of run and demo", "## Options of run",
         "t demo --force: an option with no entry in t.1; add a line \"*--force*\" and its text "
         "under \"## t demo\" (or a heading that names demo among others)"},
        {"option the program lacks", "*--force*\n", "*--force*\n*--max-time* _S_\n",
         "t.1:10: --max-time stands under a heading for t run, which has no such option\n"
         "t.1:10: --max-time stands under a heading for t demo, which has no such option"},
        {"missing command", "## t demo\n", "",
         "t demo: a command with no heading \"## t demo\" under COMMANDS in t.1"},
        {"command the program lacks", "## t demo\n", "## t demo\n## t merge\n",
         "t.1:8: the heading \"t merge\" is for t merge, which is no command of t"},
        {"a name short", "*-o*, *--output*", "*--output*",
         "t run -o: an option with no entry in t.1; add a line \"*-o*, *--output* _VALUE_\" and "
         "its text under \"## t run\" (or a heading that names run among others)"
         "\nt.1:6: the entry names --output; t run's option is -o, --output"},
        {"no value shown", "*--output* _FILE_", "*--output*",
         "t.1:6: -o, --output of t run takes a value; the entry shows none"},
        {"a command not in the synopsis", "*t* [*-x*] *demo*\n", "",
         "t demo: a command that the SYNOPSIS of t.1 does not show"},
    };
    // The undamaged page must give nothing; only then do the problems of a row come from its
    // change alone.
    std::istringstream goodText(good);
    EXPECT_EQ(Lines(CheckPage("t", "t.1", goodText, program)), "");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string page = good;
        // Changes the first place where the text occurs. A row whose text is not in the good page
        // makes replace throw std::out_of_range.
        page.replace(page.find(row.from), row.from.size(), row.to);
        std::istringstream text(page);
        const std::vector<std::string> problems = CheckPage("t", "t.1", text, program);
        EXPECT_EQ(Lines(problems), row.problem + "\n");
    }
}

// The entries of the FINDINGS section, "*code*" lines, in their order; an
// empty list without such a section.
std::vector<std::string> FindingEntries(std::istream& text) {
    std::vector<std::string> codes;
    bool inSection = false;
    // The whole line must be the code between stars; a line with more text on it is no entry.
    const std::regex entry(R"(^\*([a-z0-9-]+)\*$)");
    for (std::string line; std::getline(text, line);) {
        // Set anew at each section title, so the next one ends the list.
        if (line.rfind("# ", 0) == 0) inSection = line == "# FINDINGS";
        std::smatch m;
        if (inSection && std::regex_match(line, m, entry)) codes.push_back(m[1]);
    }
    return codes;
}

// Every finding of inkpkg check has its entry under FINDINGS, in the order of
// FindingCode, and the section names no other.
TEST(ManPageFindings, ListEveryCodeOfCheckInItsOrder) {
    std::vector<std::string> codes;
    for (const inkpkg::FindingCode code : inkpkg::AllFindingCodes()) {
        codes.push_back(inkpkg::FindingName(code));
    }
    std::ifstream text(std::string(INKFLASH_SOURCE_DIR) + "/tools/share/inkpkg.1.scd");
    ASSERT_TRUE(text);
    // Comparing the lists as a whole catches a missing code, an extra one, a repeated one and a
    // wrong order.
    EXPECT_EQ(FindingEntries(text), codes);
}

}  // namespace
