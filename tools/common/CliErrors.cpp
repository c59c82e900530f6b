#include "tools/common/CliErrors.h"

#include <algorithm>

namespace tools {
namespace {

// Optimal string alignment distance: a swap of two neighbours counts once.
size_t EditDistance(const std::string& a, const std::string& b) {
    // d[i][j] is the distance between the first i characters of a and the first j of b; the extra
    // row and column stand for the empty prefix.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            // The cheapest of dropping a character, adding one, or changing one, which is free
            // when both are equal.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            // "otuput" against "output" costs 1 here instead of 2. The checks on i and j keep the
            // indexes two back from going below zero.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

std::string WithoutDashes(const std::string& name) {
    // For an empty name or one of dashes only, the search gives npos; the minimum turns that into
    // the length, so substr returns "" and does not throw.
    return name.substr(std::min(name.find_first_not_of('-'), name.size()));
}

// The command the error belongs to: the deepest one chosen so far.
const CLI::App& ChosenCommand(const CLI::App& app) {
    // Without an argument get_subcommands lists the commands chosen by the parse, so this is only
    // useful after parsing. The result refers into app.
    const CLI::App* command = &app;
    while (!command->get_subcommands().empty()) command = command->get_subcommands().front();
    return *command;
}

bool IsOption(const std::string& arg) {
    // A lone "-" counts as a plain argument, while "-5" counts as an option.
    return arg.size() > 1 && arg[0] == '-';
}

std::vector<std::string> OptionNames(const CLI::App& command) {
    std::vector<std::string> names;
    for (const CLI::Option* option : command.get_options()) {
        // CLI11 keeps these names without dashes; they are put back so that a suggestion can be
        // typed as shown. Positionals have neither kind and add nothing.
        for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
        for (const std::string& name : option->get_snames()) names.push_back("-" + name);
    }
    return names;
}

std::vector<std::string> CommandNames(const CLI::App& app) {
    std::vector<std::string> names;
    // The empty filter asks for all defined commands, not just the chosen ones.
    for (const CLI::App* command : app.get_subcommands({})) names.push_back(command->get_name());
    return names;
}

std::string Join(const std::vector<std::string>& items, const std::string& separator) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : separator) + item;
    return text;
}

// "PKG", or "--output PKG".
std::string Usage(const CLI::Option& option) {
    if (option.nonpositional()) {
        const std::string type = option.get_type_name();
        return option.get_name() + (type.empty() ? "" : " " + type);
    }
    return option.get_name(true);
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string GoesAfter(const CLI::App& tool, const std::string& option, const std::string& command) {
    return option + " goes after the command: " + tool.get_name() + " " + command + " " + option +
           " ...";
}

// An option of some command, given before any command.
std::string BeforeAnyCommand(const std::string& name, const CLI::App& tool) {
    for (const CLI::App* command : tool.get_subcommands({})) {
        if (Has(OptionNames(*command), name)) return GoesAfter(tool, name, "COMMAND");
    }
    return "";
}

std::string UnknownOption(const std::string& arg, const CLI::App& command) {
    const std::string name = arg.substr(0, arg.find('='));
    if (command.get_parent() == nullptr) {
        const std::string misplaced = BeforeAnyCommand(name, command);
        if (!misplaced.empty()) return misplaced;
    }
    return "unknown option " + name + DidYouMean(name, OptionNames(command));
}

std::string MissingCommand(const CLI::App& app) {
    // What the parser could not place tells the cases apart: nothing given, an option where a
    // command belongs, or an unknown word. The full list of commands appears only when no name is
    // near.
    const std::vector<std::string> given = app.remaining();
    const std::string commands = Join(CommandNames(app), ", ");
    if (given.empty()) return "no command given; the commands are " + commands;
    if (IsOption(given.front())) return UnknownOption(given.front(), app);
    const std::string suggestion = DidYouMean(given.front(), CommandNames(app));
    return "unknown command " + given.front() +
           (suggestion.empty() ? "; the commands are " + commands : suggestion);
}

std::string MissingArguments(const CLI::App& command) {
    std::vector<std::string> missing;
    for (const CLI::Option* option : command.get_options()) {
        if (option->get_required() && option->count() == 0) missing.push_back(Usage(*option));
    }
    return "missing " + Join(missing, " and ");
}

// The command that did not take some arguments: the chosen one, or else the
// tool before it.
const CLI::App& ExtrasOwner(const CLI::App& command) {
    const CLI::App* owner = &command;
    // Stops at the nearest command with leftovers, or at the tool itself, which may have none.
    while (owner->remaining().empty() && owner->get_parent() != nullptr) {
        owner = owner->get_parent();
    }
    return *owner;
}

std::string UnexpectedArguments(const CLI::App& owner) {
    const std::vector<std::string> extras = owner.remaining();
    // An unknown option goes first because its value is often left over too: "--kernal zImage"
    // should blame the option, not the file.
    const auto option = std::find_if(extras.begin(), extras.end(), IsOption);
    if (option != extras.end()) return UnknownOption(*option, owner);
    if (extras.empty()) return "unexpected arguments";
    return "unexpected argument " + extras.front();
}

// CLI11 names the option before a colon: "--boot: At Most 1 required but received 2".
std::string CountMismatch(const std::string& text) {
    // The sample above becomes "--boot is given 2 times; give it once". The 9 below skips
    // "received " to reach the count; a text of no known form is returned as it is.
    const std::string name = text.substr(0, text.find(':'));
    const size_t received = text.find("received ");
    if (received != std::string::npos) {
        return name + " is given " + text.substr(received + 9) + " times; give it once";
    }
    if (text.find("missing") != std::string::npos || text.find("At least") != std::string::npos) {
        return name + " needs a value";
    }
    return text;
}

std::string Excluded(const std::string& text) {
    // "--a excludes --b" becomes "--a and --b cannot be given together"; the 10 is the length of "
    // excludes ".
    const size_t at = text.find(" excludes ");
    if (at == std::string::npos) return text;
    return text.substr(0, at) + " and " + text.substr(at + 10) + " cannot be given together";
}

// What an option takes, by the name of its value in the help; "" unknown.
std::string WhatItTakes(const std::string& valueName) {
    if (valueName == "SECONDS") return "a number of seconds, such as 90 or 1.5";
    for (const char* whole : {"N", "K", "J", "D", "S"}) {
        if (valueName == whole) return "a whole number, such as 1 or 20";
    }
    return "";
}

// "Could not convert: --timeout = abc" becomes "--timeout abc: a number of
// seconds, such as 90 or 1.5".
std::string NotConverted(const CLI::App& command, const std::string& text) {
    const std::string prefix = "Could not convert: ";
    const size_t equals = text.find(" = ");
    if (text.rfind(prefix, 0) != 0 || equals == std::string::npos) return text;
    const std::string name = text.substr(prefix.size(), equals - prefix.size());
    const std::string value = text.substr(equals + 3);
    const CLI::Option* option = command.get_option_no_throw(name);
    const std::string takes = option == nullptr ? "" : WhatItTakes(option->get_type_name());
    if (takes.empty()) return name + ": " + value + " is not a value it takes";
    return name + " " + value + ": " + takes;
}

std::string InToolWords(const CLI::App& command, const CLI::ParseError& error) {
    // By type: CLI11 puts a command's name where some errors keep their own.
    const std::string text = error.what();
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
        if (command.get_parent() == nullptr && command.get_require_subcommand_min() > 0 &&
            command.get_subcommands().empty()) {
            return MissingCommand(command);
        }
        return MissingArguments(command);
    }
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
        return UnexpectedArguments(command);
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) return CountMismatch(text);
    if (dynamic_cast<const CLI::ExcludesError*>(&error) != nullptr) return Excluded(text);
    if (dynamic_cast<const CLI::ConversionError*>(&error) != nullptr)
        return NotConverted(command, text);
    return text;
}

}  // namespace

std::string NearestName(const std::string& given, const std::vector<std::string>& names) {
    const std::string bare = WithoutDashes(given);
    std::string nearest;
    size_t best = 0;
    for (const std::string& name : names) {
        // Compared without dashes, "-kernel" finds "--kernel" at distance 0, and dashes do not
        // lengthen a name for the closeness test.
        const std::string candidate = WithoutDashes(name);
        const size_t distance = EditDistance(bare, candidate);
        // Close enough to be a slip, not a different word.
        const bool close = distance <= 2 && distance * 3 <= candidate.size();
        // A name of three letters allows one slip and one of six allows two; shorter than three
        // must match exactly. On a tie the earlier name stays.
        if (close && (nearest.empty() || distance < best)) {
            nearest = name;
            best = distance;
        }
    }
    return nearest;
}

std::string DidYouMean(const std::string& given, const std::vector<std::string>& names) {
    const std::string nearest = NearestName(given, names);
    // The text brings its own separator, so callers append it without checking whether it is
    // empty.
    return nearest.empty() ? "" : "; did you mean " + nearest + "?";
}

std::string UsageMessage(const CLI::App& app, const CLI::ParseError& error) {
    const bool extras = dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr;
    // Leftover arguments may sit with a parent of the chosen command, so only that error climbs.
    const CLI::App& command = extras ? ExtrasOwner(ChosenCommand(app)) : ChosenCommand(app);
    const std::string message = InToolWords(command, error);
    // The same object means the tool itself, whose name ParseCommandLine already puts in front.
    return &command == &app ? message : command.get_name() + ": " + message;
}

void AddHelpCommand(CLI::App& app) {
    CLI::App* help = app.add_subcommand("help", "Show the help of the tool or of one command");
    // No dashes makes it a positional, and it is not required, so "TOOL help" alone parses.
    // AnswerHelp looks up both names as spelled here.
    help->add_option("COMMAND", "The command to show")->type_name("");
}

namespace {

// Always returns a status, so the caller never goes on to run a command after help.
std::optional<int> AnswerHelp(const CLI::App& app, std::ostream& out, std::ostream& err,
                              int usageStatus) {
    const CLI::App* help = app.get_subcommand("help");
    const CLI::Option* name = help->get_option("COMMAND");
    if (name->count() == 0) {
        // Not app.help(), which shows the chosen command's: help's own.
        out << app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
        return 0;
    }
    const std::string wanted = name->as<std::string>();
    for (const CLI::App* command : app.get_subcommands({})) {
        if (command->get_name() == wanted) {
            out << command->help(app.get_name());
            return 0;
        }
    }
    err << app.get_name() << ": help: unknown command " << wanted
        << DidYouMean(wanted, CommandNames(app)) << "\n";
    return usageStatus;
}

// "inkpkg --json check PKG": an option of the command before it, which the
// tool itself does not take; "" when there is none.
std::string OptionBeforeItsCommand(const CLI::App& tool, const std::vector<std::string>& args) {
    const auto command = std::find_if(args.begin(), args.end(), [&](const std::string& arg) {
        return Has(CommandNames(tool), arg);
    });
    if (command == args.end()) return "";
    const std::vector<std::string> own = OptionNames(tool);
    const std::vector<std::string> its = OptionNames(*tool.get_subcommand(*command));
    for (auto arg = args.begin(); arg != command; ++arg) {
        const std::string name = arg->substr(0, arg->find('='));
        if (IsOption(name) && !Has(own, name) && Has(its, name)) {
            return GoesAfter(tool, name, *command);
        }
    }
    return "";
}

}  // namespace

std::optional<int> ParseCommandLine(CLI::App& app, const std::vector<std::string>& args,
                                    std::ostream& out, std::ostream& err, int usageStatus) {
    const std::string misplaced = OptionBeforeItsCommand(app, args);
    if (!misplaced.empty()) {
        err << app.get_name() << ": " << misplaced << "\n";
        return usageStatus;
    }
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::Success& e) {
        app.exit(e, out, err);
        return 0;
    } catch (const CLI::ParseError& e) {
        err << app.get_name() << ": " << UsageMessage(app, e) << "\n";
        return usageStatus;
    }
    for (const CLI::App* command : app.get_subcommands()) {
        if (command->get_name() == "help") return AnswerHelp(app, out, err, usageStatus);
    }
    return std::nullopt;
}

CLI::Validator WholeNumber(long long min, long long max) {
    // An empty result accepts the text; any other is the refusal. Both bounds are allowed values.
    return CLI::Validator(
        [min, max](std::string& text) -> std::string {
            long long value = 0;
            size_t used = 0;
            try {
                value = std::stoll(text, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            // stoll stops at the first character it cannot use: "12x" gives 2 used of 3 and is
            // refused. Text it throws on, such as "abc" or "", arrives here with 0.
            if (used == 0 || used != text.size()) return text + " is not a whole number";
            if (value < min) return text + " is less than " + std::to_string(min);
            if (value > max) return text + " is more than " + std::to_string(max);
            return "";
        },
        std::to_string(min) + ".." + std::to_string(max));
}

}  // namespace tools
