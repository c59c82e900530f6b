#include "tools/common/OptionList.h"

#include <CLI/CLI.hpp>

namespace tools {
namespace {

CommandOptions OptionsOf(const CLI::App& command, const std::string& name, bool withHelp) {
    CommandOptions list{name, {}};
    for (const CLI::Option* option : command.get_options()) {
        if (!option->nonpositional()) continue;
        if (option == command.get_help_ptr() && !withHelp) continue;
        OptionEntry entry;
        for (const std::string& shortName : option->get_snames())
            entry.names.push_back("-" + shortName);
        for (const std::string& longName : option->get_lnames())
            entry.names.push_back("--" + longName);
        entry.takesValue = option->get_expected_min() > 0;
        if (entry.takesValue) entry.valueForm = option->get_type_name();
        list.options.push_back(entry);
    }
    return list;
}

}  // namespace

std::vector<CommandOptions> ListCommandLine(const CLI::App& app) {
    std::vector<CommandOptions> lists{OptionsOf(app, "", true)};
    for (const CLI::App* command : app.get_subcommands({})) {
        lists.push_back(OptionsOf(*command, command->get_name(), false));
    }
    return lists;
}

}  // namespace tools
