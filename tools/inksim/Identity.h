// What a report says about itself and about what it read, so that a report
// found later names the exact files and tool behind it: the tool, its version
// and when it began; the sha256 and size of each input file; the build line
// of the updater's banner. Every JSON document, JUnit file and HTML page of
// inksim carries the stamp.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "tools/common/Json.h"

namespace inksim {

struct ToolStamp {
    std::string name;     // "inksim"
    std::string version;  // "0.1"
    std::string commit;   // the commit the tool was built from
    std::time_t startedAt = 0;
};
// inksim's, begun now.
ToolStamp StampNow();

// What the reports of one command share: the stamp, the command ("run",
// "demo") and the name --name gives its JUnit suite and page ("" none).
struct ReportHead {
    ToolStamp stamp;
    std::string command;
    std::string name;
};

// "2027-01-03T09:07:17Z"; and back (0: not such a time).
std::string IsoTime(std::time_t when);
std::time_t ParseIsoTime(const std::string& text);

struct FileIdentity {
    std::string path;    // as the report names it ("" for none)
    std::string sha256;  // lower-case hex
    uint64_t size = 0;
};
// Reads the whole file. Throws InksimError naming it when it cannot be read.
FileIdentity IdentifyFile(const std::string& path);

// The line of the updater's banner that names its build (the line after
// "NAME:" below "----------"), from a console; "" when it shows no banner.
std::string BannerBuildLine(const std::string& console);

// The signature files beside a package (as they go onto the card), and
// what the updater's console says of them.
struct PackageSignature {
    // "single pass": PKG.blocks and PKG.blocks.minisig, the package read
    // once; "two passes": PKG.minisig, the package read to check it first.
    std::string form;
    std::string signatureFile;
    std::string keyId;  // as minisign prints it; "" when the file is no signature
    std::string trustedComment;
    // "accepted" (the updater names the key), "refused" (a "package
    // refused: " line, also after a good signature), or "not checked" (an
    // updater built without keys reads no signature).
    std::string verdict;
    std::string refusal;  // the updater's "package refused: ..." line, "" none
};
// nullopt for a package with no signature file beside it.
std::optional<PackageSignature> SignatureBeside(const std::string& package);
// The verdict, from the first start's console.
void JudgeSignature(PackageSignature& signature, const std::string& console);
tools::Json SignatureJson(const PackageSignature& signature);

// {"name": "inksim", "version": "0.1", "commit": "..."}
tools::Json ToolJson(const ToolStamp& stamp);
// Adds "tool" and "startedAt" to a document.
void PutStamp(tools::Json& document, const ToolStamp& stamp);
// {"path", "sha256", "size"}; without "path" when `withPath` is false.
tools::Json FileJson(const FileIdentity& file, bool withPath = true);

// The stamp in a line of a text report or a page: "inksim 0.1 (commit ...), began 2027-...Z".
std::string StampLine(const ToolStamp& stamp);

}  // namespace inksim
