// The card folder's files of the waveform step as a keyed updater takes them:
// wfconf.ini (read whole, up to its bound) and the files that its own lines
// hand to update-wf; their SHA-256 for the package's block list, and the
// device's verdict on each.
#pragma once

#include <string>
#include <vector>

#include "package/BlockList.h"
#include "package/Signature.h"
#include "package/SignedFile.h"
#include "tools/common/Json.h"
#include "tools/inkpkg/Findings.h"

namespace inkpkg {

// A file by its name relative to the card folder and its path in DIR.
struct CardFolderFile {
    std::string name;
    std::string path;
    std::string bytes;
};

// wfconf.ini of DIR and every file its lines name, as the device reads them.
// ToolError when DIR has no wfconf.ini, when a file is no regular file, cannot
// be read or is larger than the device reads, or when a value names a file
// outside the folder.
std::vector<CardFolderFile> ReadCardFolder(const std::string& dir);
std::vector<inkflash::CardFileHash> CardFileHashes(const std::vector<CardFolderFile>& files);

// The release's list of card files, as the keyed updater holds them to it.
struct ReleaseList {
    bool bound = false;
    std::vector<inkflash::CardFileHash> files;
    std::string source;                  // PKG.blocks, or the trusted comment of PKG.minisig
    std::vector<std::string> malformed;  // wf: fields that are not NAME=SHA256
};

// The release's list as a keyed updater takes it: the block list's card
// files (the single pass), or the wf: fields of PKG.minisig's trusted comment
// (two passes). Only a good check counts.
ReleaseList ReleaseListOf(const inkflash::BlockListCheck& list, const std::string& listPath);
ReleaseList ReleaseListOf(const inkflash::SignedFileCheck& packageCheck);

// What a keyed updater trusting `key` does with DIR beside the package.
struct CardFolderVerdict {
    struct File {
        std::string path;
        bool good = false;
        std::string message;  // good: the signature; else the device's reason
    };
    std::vector<File> files;
    bool good = false;     // the step runs as the card asks (or there is none)
    bool skipped = false;  // wfconf.ini not used
    std::string summary;   // one line: what the device does
};
CardFolderVerdict CheckCardFolder(const std::string& dir, const inkflash::PublicKey& key,
                                  const ReleaseList& release);

// verify --card: a line per file and one for the step, or the verdict as
// the "card" member of `json` (when given). `packageAccepted` false: the
// device refuses the package and uses nothing of the card. True when the
// step does what the card asks.
bool ReportCardFolder(const std::string& dir, const inkflash::PublicKey& key,
                      const ReleaseList& release, bool packageAccepted, std::ostream& out,
                      tools::Json* json);

// check --key --card: "waveform-skipped" when the device would not use
// wfconf.ini, "waveform-not-run" when it would not run update-wf.
void AddCardFolderFindings(std::vector<Finding>& findings, const std::string& package,
                           const std::string& keyFile, const std::string& dir);

}  // namespace inkpkg
