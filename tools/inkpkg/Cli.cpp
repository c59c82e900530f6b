/*
 * Declares the inkpkg subcommands on a CLI11 App and runs the chosen one. BuildCommandLine binds
 * the options to the fields of one Values object; parsing fills them, then the chosen subcommand's
 * callback checks how they combine and stores a closure in run. RunInkpkg calls that closure once
 * parsing is done, so usage errors arise during parsing and file errors while the command runs.
 * The App and Values point into each other, so both must stay where they are until run returns.
 * InkpkgCommandLine builds the same tree just to list it.
 */
#include "tools/inkpkg/Cli.h"

#include <CLI/CLI.hpp>
#include <functional>

#include "tools/common/CliErrors.h"
#include "tools/common/Version.h"
#include "tools/inkpkg/Commands.h"
#include "tools/inkpkg/Manifest.h"
#include "tools/model/ToolError.h"

namespace inkpkg {
namespace {

using inkflash::kModuleKindCount;
using inkflash::kModuleKinds;

// The values of every command's options; only the chosen command's are used.
struct Values {
    // Empty until a subcommand's callback sets it; it is called once, after parsing.
    std::function<int(const Output&)> run;
    bool json = false;
    // Several subcommands bind their PKG to this one field. That works because a single subcommand
    // is chosen per run.
    std::string package;
    std::string device;
    std::string output;
    std::string manifest;
    std::string header;
    std::string extra;
    std::string images[kModuleKindCount];
    // Owned by the App and set in AddCreate, with the kind's number as index. They are kept
    // because count() tells an absent flag from an empty value.
    CLI::Option* imageOptions[kModuleKindCount] = {};
    std::string kind;
    std::string all;
    bool factory = false;
    bool refuseDowngrade = false;
    std::string key;
    std::string keyLine;
    std::string signature;
    std::string card;
    bool force = false;
};

void AddForceFlag(CLI::App& command, Values& values) {
    command.add_flag("--force", values.force,
                     "Replace an existing output file (never one of the command's inputs)");
}

void AddJsonFlag(CLI::App& command, Values& values) {
    command.add_flag("--json", values.json, "Print the result as JSON");
}

// "-" stands for standard input where a command reads its input whole (list,
// check, info); anywhere else it is refused, not taken for a file named "-".
constexpr const char* kStandardInputRefused =
    "standard input is read only by list, check and info; give a file";

// Only the exact value "-" is refused: an empty one passes, so options that were not given need no
// test first, and "./-" still names a file.
void RefuseStandardInput(const std::string& value, const std::string& what) {
    if (value == "-") throw tools::UsageError("- for " + what + ": " + kStandardInputRefused);
}

// -o - puts the file itself on standard output, where --json would go.
void CheckOutputAndJson(const Values& values) {
    if (values.json && values.output == "-") {
        throw tools::UsageError(
            "-o - writes the file to standard output, where --json goes; "
            "give -o a file name");
    }
}

void AddPackage(CLI::App& command, Values& values) {
    command.add_option("PKG", values.package, "Update package")->type_name("")->required();
}

void AddCard(CLI::App& command, Values& values) {
    command
        .add_option("--card", values.card,
                    "The card folder: check its wfconf.ini and the waveform files it names as a "
                    "keyed updater does, and say what it would skip or refuse")
        ->type_name("DIR");
}

void AddDevice(CLI::App& command, Values& values) {
    command.add_option("DEVICE", values.device, "eMMC image file or block device")
        ->type_name("")
        ->required();
}

std::string ImageFlagNames(const inkflash::ModuleKindInfo& kind) {
    // CLI11 reads a comma as a separator between names of one option, so a kind may be given by
    // its tag or its long name. When both are equal, the name is listed once.
    const std::string names = std::string("--") + kind.tag;
    return LongName(kind) == kind.tag ? names : names + ",--" + LongName(kind);
}

// "{boot,hard,...}"
std::string KindChoices() {
    std::string tags;
    for (const auto& kind : kModuleKinds) tags += std::string(tags.empty() ? "" : ",") + kind.tag;
    return "{" + tags + "}";
}

PackageContents ContentsFromFlags(const Values& values) {
    PackageContents contents;
    contents.headerFile = values.header;
    contents.extraFile = values.extra;
    // The walk follows the table, so images are added in its order, whatever the order of the
    // flags on the command line.
    for (const auto& kind : kModuleKinds) {
        const int k = static_cast<int>(kind.kind);
        if (values.imageOptions[k]->count() == 0) continue;
        const ImageSource image = ParseImageFlag(kind, values.images[k]);
        // The dash can be seen only after parsing, since the flag's value is FILE:VERSION and not
        // a bare file name. This runs inside the command, where RunInkpkg catches ToolError, and
        // not in a parse callback.
        if (image.file == "-") {
            throw ToolError(std::string("--") + kind.tag + " " + values.images[k],
                            kStandardInputRefused);
        }
        AddImage(contents, image, std::string("--") + kind.tag);
    }
    return contents;
}

void AddCreate(CLI::App& app, Values& values) {
    CLI::App* create = app.add_subcommand(
        "create",
        "Make a package from images given by flags or by a manifest; the sections "
        "are written in module order");
    create->add_option("-o,--output", values.output, "Package to write; - for standard output")
        ->type_name("PKG")
        ->required();
    // Created before the image and header options because each of them excludes it. Contents thus
    // come either from flags or from a manifest, never from a mix.
    CLI::Option* manifest =
        create
            ->add_option("-m,--manifest", values.manifest,
                         "Manifest: one [kind] section per image with file and version, and "
                         "an optional [package] section with header and extra")
            ->type_name("MANIFEST");
    for (const auto& kind : kModuleKinds) {
        const int k = static_cast<int>(kind.kind);
        values.imageOptions[k] =
            create
                ->add_option(ImageFlagNames(kind), values.images[k],
                             std::string("The ") + kind.label + " image and its version")
                ->type_name("FILE:VERSION")
                ->excludes(manifest);
    }
    create->add_option("--extra", values.extra, "Header extension; sets extraSize")
        ->type_name("FILE")
        ->excludes(manifest);
    create->add_option("--header", values.header, "The 36 uninterpreted header bytes")
        ->type_name("FILE")
        ->excludes(manifest);
    AddForceFlag(*create, values);
    AddJsonFlag(*create, values);
    // The callbacks run after this function has returned. Capturing by reference works because
    // they use only values, which refers to the caller's object; using a local such as create or
    // manifest in them would leave a dangling reference.
    create->callback([&] {
        CheckOutputAndJson(values);
        RefuseStandardInput(values.manifest, "-m");
        RefuseStandardInput(values.extra, "--extra");
        RefuseStandardInput(values.header, "--header");
        // The manifest and the image flags are read when the command runs, not while parsing.
        // Neither is required by the parser: with none given, CreateCommand receives contents
        // without images.
        values.run = [&](const Output& output) {
            const PackageContents contents =
                values.manifest.empty() ? ContentsFromFlags(values) : ReadManifest(values.manifest);
            return CreateCommand(contents, values.output, values.force, output);
        };
    });
}

// A command that takes one package and may print JSON.
void AddPackageCommand(CLI::App& app, Values& values, const char* name, const char* description,
                       int (*command)(const std::string&, const Output&)) {
    CLI::App* sub = app.add_subcommand(name, description);
    AddPackage(*sub, values);
    AddJsonFlag(*sub, values);
    // The function pointer is a parameter of this call, so it is captured by copy; by reference it
    // would be gone when the callback runs. A PKG of "-" is not refused here and reaches the
    // command.
    sub->callback([&values, command] {
        values.run = [&values, command](const Output& output) {
            return command(values.package, output);
        };
    });
}

void AddCheck(CLI::App& app, Values& values) {
    CLI::App* check = app.add_subcommand(
        "check", "Exit 0 only for a clean package; otherwise print one line per finding");
    AddPackage(*check, values);
    check
        ->add_option("--key", values.key, "Also check PKG.minisig against this minisign public key")
        ->type_name("KEY.pub");
    AddCard(*check, values);
    AddJsonFlag(*check, values);
    check->callback([&] {
        RefuseStandardInput(values.key, "--key");
        // The signature's name is derived from the package's name, which standard input does not
        // have. Without --key, "check -" is accepted.
        if (values.package == "-" && !values.key.empty()) {
            throw tools::UsageError(
                "--key checks the signature files beside the package's file; "
                "give its name, not -");
        }
        // This guarantees AddCardFolderFindings a key file whenever it gets a folder. It also
        // keeps --card away from standard input: "check - --card DIR" fails here, and adding --key
        // fails in the test above.
        if (!values.card.empty() && values.key.empty()) {
            throw tools::UsageError(
                "--card needs --key: the card's files are checked as a keyed "
                "updater checks them");
        }
        values.run = [&](const Output& output) {
            return CheckCommand(values.package, values.key, values.card, output);
        };
    });
}

void AddVerify(CLI::App& app, Values& values) {
    CLI::App* verify = app.add_subcommand(
        "verify",
        "Check PKG.minisig (or -x SIG), or PKG.blocks and its signature when it is there, as "
        "a keyed updater does: exit 0 for a good signature, 1 for a missing or bad one");
    AddPackage(*verify, values);
    CLI::Option* file =
        verify->add_option("-p", values.key, "minisign public key file")->type_name("KEY.pub");
    CLI::Option* line =
        verify->add_option("-P", values.keyLine, "The public key's base64 line")->type_name("KEY");
    // The parser rules out both forms of the key at once and the callback rules out neither, so
    // VerifyCommand gets exactly one of them.
    file->excludes(line);
    verify
        ->add_option("-x,--signature", values.signature,
                     "The signature file (default: PKG.minisig)")
        ->type_name("SIG");
    AddCard(*verify, values);
    AddJsonFlag(*verify, values);
    verify->callback([&] {
        if (values.key.empty() && values.keyLine.empty()) {
            throw tools::UsageError("give the public key: -p KEY.pub or -P KEY");
        }
        // Unlike check, verify refuses "-" in every case, since it always needs the files beside
        // the package.
        RefuseStandardInput(values.package, "PKG");
        RefuseStandardInput(values.key, "-p");
        RefuseStandardInput(values.signature, "-x");
        values.run = [&](const Output& output) {
            return VerifyCommand(values.package, values.key, values.keyLine, values.signature,
                                 values.card, output);
        };
    });
}

void AddBlocks(CLI::App& app, Values& values) {
    CLI::App* blocks = app.add_subcommand(
        "blocks",
        "Write PKG.blocks, the BLAKE2b-256 of each 64 KiB block of the package, for a keyed "
        "updater to check while it reads the package once; sign it with minisign -Sm");
    AddPackage(*blocks, values);
    blocks
        ->add_option("--card", values.card,
                     "The card folder: bind its wfconf.ini and the files it names to the release")
        ->type_name("DIR");
    AddForceFlag(*blocks, values);
    AddJsonFlag(*blocks, values);
    blocks->callback([&] {
        // The output's name is PKG plus a suffix, so the package needs a real name.
        RefuseStandardInput(values.package, "PKG");
        values.run = [&](const Output& output) {
            return BlocksCommand(values.package, values.card, values.force, output);
        };
    });
}

void AddExtract(CLI::App& app, Values& values) {
    CLI::App* extract =
        app.add_subcommand("extract",
                           "Write the image the updater takes for a kind (or all of them, with a "
                           "manifest) byte for byte");
    AddPackage(*extract, values);
    // The choices in the help are what the completion offers.
    extract->add_option("KIND", values.kind, "Kind, by its tag or its long name")
        ->type_name(KindChoices());
    CLI::Option* out =
        extract->add_option("-o,--output", values.output, "File to write; - for standard output")
            ->type_name("FILE");
    CLI::Option* all =
        extract->add_option("--all", values.all, "Folder for every image and inkpkg.ini")
            ->type_name("DIR");
    // The parser handles only this pair. The clash of --all with KIND is left to the callback.
    all->excludes(out);
    AddForceFlag(*extract, values);
    AddJsonFlag(*extract, values);
    extract->callback([&] {
        CheckOutputAndJson(values);
        RefuseStandardInput(values.package, "PKG");
        if (values.all == "-") {
            throw tools::UsageError(
                "--all -: standard output holds one file, not a folder; give "
                "--all DIR");
        }
        // One complete form must be given: "PKG boot" without -o stops here, while "PKG --all DIR"
        // passes. "PKG boot --all DIR" passes too and is stopped by the next test.
        if (values.all.empty() && (values.kind.empty() || values.output.empty())) {
            throw tools::UsageError("give KIND -o FILE, or --all DIR");
        }
        if (!values.all.empty() && !values.kind.empty()) {
            throw tools::UsageError("--all takes no KIND");
        }
        values.run = [&](const Output& output) {
            // After the tests above an empty folder means that KIND and -o are both set, so it is
            // enough to choose the command.
            return values.all.empty()
                       ? ExtractCommand(values.package, values.kind, values.output, values.force,
                                        output)
                       : ExtractAllCommand(values.package, values.all, values.force, output);
        };
    });
}

void AddInfo(CLI::App& app, Values& values) {
    CLI::App* info = app.add_subcommand(
        "info",
        "Show the info block of an eMMC image or device: versions, update file name, "
        "serial number");
    AddDevice(*info, values);
    AddJsonFlag(*info, values);
    // The device is not tested for "-", because info can read its input from standard input.
    info->callback([&] {
        values.run = [&](const Output& output) { return InfoCommand(values.device, output); };
    });
}

void AddPlan(CLI::App& app, Values& values) {
    CLI::App* plan = app.add_subcommand(
        "plan",
        "Show what the updater would do with the package on this device, without "
        "writing: each kind written, skipped or failing and why, the mid-update reboot, and "
        "what the next start then writes; exit 1 when a write is predicted to fail or to "
        "overwrite another place, or the package to be refused");
    AddPackage(*plan, values);
    AddDevice(*plan, values);
    plan->add_flag("--factory", values.factory, "Plan a factory-mode run");
    plan->add_flag("--refuse-downgrade", values.refuseDowngrade,
                   "Plan for a keyed updater that refuses packages older than the device's "
                   "record unless the trusted comment of PKG.minisig says downgrade:allowed");
    AddJsonFlag(*plan, values);
    plan->callback([&] {
        // Both inputs need a file here, although info takes the same DEVICE argument from standard
        // input.
        RefuseStandardInput(values.package, "PKG");
        RefuseStandardInput(values.device, "DEVICE");
        values.run = [&](const Output& output) {
            return PlanCommand(values.package, values.device, values.factory,
                               values.refuseDowngrade, output);
        };
    });
}

void BuildCommandLine(CLI::App& app, Values& values) {
    app.name("inkpkg");
    app.description("Build, inspect, check and plan update packages for the reader.");
    // Exactly one subcommand must be given. Together with the callbacks, each of which sets run,
    // this gives a completed parse its command.
    app.require_subcommand(1);
    app.set_version_flag("--version", tools::VersionLine("inkpkg"),
                         "Show the version and the commit");
    AddCreate(app, values);
    AddPackageCommand(app, values, "list",
                      "Show every section in file order and what the updater takes from them",
                      &ListCommand);
    AddCheck(app, values);
    AddVerify(app, values);
    AddBlocks(app, values);
    AddExtract(app, values);
    AddInfo(app, values);
    AddPlan(app, values);
    tools::AddHelpCommand(app);
}

}  // namespace

// The command's name becomes part of the document's name: "check" gives "inkpkg-check". The start
// time comes from Output, so it is the time taken at the start of RunInkpkg and not that of
// printing.
tools::Json JsonDocument(const std::string& command, const Output& output) {
    return tools::JsonDocument("inkpkg-" + command, {"inkpkg", output.startedAt});
}

std::vector<tools::CommandOptions> InkpkgCommandLine() {
    CLI::App app;
    // Needed although nothing is parsed, because the options bind to its fields. Both objects end
    // with this function, so the returned list must not point into them.
    Values values;
    BuildCommandLine(app, values);
    return tools::ListCommandLine(app);
}

int RunInkpkg(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
              bool progress, std::istream* in) {
    // Taken before parsing, so the time covers the whole run.
    const std::string startedAt = tools::UtcTimestamp(std::chrono::system_clock::now());
    CLI::App app;
    Values values;
    BuildCommandLine(app, values);
    // A status means that the run ends here, with nothing left to execute. Whenever no callback
    // has set run, a status must come back, since calling the empty function below would throw
    // std::bad_function_call, which the handler does not catch.
    if (const auto status = tools::ParseCommandLine(app, args, out, err, kExitFailure)) {
        return *status;
    }
    try {
        // The JSON flag is read only now, after parsing has filled it. Output keeps the caller's
        // streams for the command.
        return values.run(Output{out, err, values.json, progress, startedAt, in});
    } catch (const ToolError& e) {
        // Only ToolError becomes a message and an exit code; other exceptions pass on to the
        // caller.
        err << "inkpkg: " << e.what() << "\n";
        return kExitFailure;
    }
}

}  // namespace inkpkg
