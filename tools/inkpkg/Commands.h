// The inkpkg commands. Each prints its result on `out` (text, or JSON when
// asked), throws ToolError when it cannot do its work, and returns the exit
// status.
#pragma once

#include <istream>
#include <ostream>
#include <string>

#include "tools/common/Json.h"
#include "tools/inkpkg/Manifest.h"

namespace inkpkg {

struct Output {
    std::ostream& out;
    std::ostream& err;
    bool json = false;
    // A progress line on `err`; only when it is a terminal.
    bool progress = false;
    // When the tool began (UtcTimestamp), for the JSON documents.
    std::string startedAt;
    // What "-" reads; none: "-" is refused.
    std::istream* in = nullptr;
};

// The top of `command`'s JSON document: its schema, the tool and when it began.
tools::Json JsonDocument(const std::string& command, const Output& output);

// An existing output is replaced only with `force`, and never one of the
// command's inputs.
int CreateCommand(const PackageContents& contents, const std::string& outputPath, bool force,
                  const Output& output);
int ListCommand(const std::string& package, const Output& output);
// `keyFile` given: also the package's signature against that public key,
// and with `cardDir` the card folder's waveform files as the keyed updater
// checks them.
int CheckCommand(const std::string& package, const std::string& keyFile, const std::string& cardDir,
                 const Output& output);
// The keyed updater's check against one key (a .pub file, or its base64
// line), of PKG.minisig or of `signature` when it is given; with `cardDir`,
// also that folder's wfconf.ini and waveform files.
int VerifyCommand(const std::string& package, const std::string& keyFile,
                  const std::string& keyLine, const std::string& signature,
                  const std::string& cardDir, const Output& output);
// Writes PKG.blocks, the package's block list for the single-pass check,
// binding the card files of `cardDir` (wfconf.ini and the files it names) to
// the release; none when it is empty.
int BlocksCommand(const std::string& package, const std::string& cardDir, bool force,
                  const Output& output);
int ExtractCommand(const std::string& package, const std::string& kind,
                   const std::string& outputPath, bool force, const Output& output);
int ExtractAllCommand(const std::string& package, const std::string& folder, bool force,
                      const Output& output);
int InfoCommand(const std::string& device, const Output& output);
// `refuseDowngrade`: as a keyed updater that refuses downgrades, with the
// trusted comment of PKG.minisig.
int PlanCommand(const std::string& package, const std::string& device, bool factory,
                bool refuseDowngrade, const Output& output);

}  // namespace inkpkg
