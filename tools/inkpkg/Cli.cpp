#include "Cli.h"

#include <CLI/CLI.hpp>
#include <functional>

#include "Commands.h"
#include "ToolError.h"

namespace inkpkg {
namespace {

struct Parsed {
    std::function<int(const Output&)> run;
    bool json = false;
};

void AddJsonFlag(CLI::App& command, Parsed& parsed) {
    command.add_flag("--json", parsed.json, "Print the result as JSON");
}

void AddInfo(CLI::App& app, Parsed& parsed, std::string& device) {
    CLI::App* info = app.add_subcommand(
        "info",
        "Show the info block of an eMMC image or device: versions, update file name, "
        "serial number");
    info->add_option("DEVICE", device, "eMMC image file or block device")->required();
    AddJsonFlag(*info, parsed);
    info->callback(
        [&] { parsed.run = [&](const Output& output) { return InfoCommand(device, output); }; });
}

}  // namespace

int RunInkpkg(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
              bool progress) {
    CLI::App app{"Build, inspect, check and plan update packages for the reader.", "inkpkg"};
    app.require_subcommand(1);
    Parsed parsed;
    std::string device;
    AddInfo(app, parsed, device);

    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e, out, err);
        return status == 0 ? kExitOk : kExitFailure;
    }
    try {
        return parsed.run(Output{out, err, parsed.json, progress});
    } catch (const ToolError& e) {
        err << "inkpkg: " << e.what() << "\n";
        return kExitFailure;
    }
}

}  // namespace inkpkg
