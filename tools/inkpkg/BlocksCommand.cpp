/*
 * Writes a package's block list to a file beside it and reports it as text or JSON. The card
 * folder is read first, then the package is hashed, and the combined list is serialized in memory
 * before the output file is opened, so a failure up to there comes before any output. The report
 * is taken from that same list. Failures leave as exceptions; a normal return is kExitOk.
 */
#include <cstdio>

#include "tools/common/Json.h"
#include "tools/inkpkg/CardFolder.h"
#include "tools/inkpkg/Cli.h"
#include "tools/inkpkg/Commands.h"
#include "tools/inkpkg/OutputFile.h"
#include "tools/inkpkg/Signing.h"
#include "tools/model/ToolError.h"

namespace inkpkg {

namespace {

std::string Names(const std::vector<inkflash::CardFileHash>& files) {
    std::string names;
    for (const inkflash::CardFileHash& file : files)
        names += (names.empty() ? "" : ", ") + file.name;
    return names;
}

}  // namespace

int BlocksCommand(const std::string& package, const std::string& cardDir, bool force,
                  const Output& output) {
    const std::string listPath = package + inkflash::kBlockListSuffix;
    // Read before the package: a card folder the device would not take stops here.
    const std::vector<inkflash::CardFileHash> cardFiles =
        cardDir.empty() ? std::vector<inkflash::CardFileHash>{}
                        : CardFileHashes(ReadCardFolder(cardDir));
    inkflash::BlockList list = BlockListOfFile(package);
    // Every list binds the card's files: without --card, to none.
    list.namesCardFiles = true;
    list.cardFiles = cardFiles;
    const std::string bytes = inkflash::SerializeBlockList(list);
    // The package is passed along as an input, which --force never lets the output replace.
    OutputFile out(listPath, {force, {package}});
    // A short count throws before Commit, so a partly written list is not committed.
    if (std::fwrite(bytes.data(), 1, bytes.size(), out.Stream()) != bytes.size()) {
        throw ToolError(listPath, SystemReason());
    }
    out.Commit();
    if (output.json) {
        tools::Json json = JsonDocument("blocks", output);
        json["package"] = package;
        json["blockList"] = listPath;
        json["blocks"] = list.hashes.size();
        json["blockSize"] = list.blockSize;
        json["packageLength"] = list.packageLength;
        // Without --card this stays an empty array, so readers find the member in either case.
        tools::Json& files = json["cardFiles"] = tools::Json::array();
        for (const inkflash::CardFileHash& file : cardFiles) {
            files.push_back({{"name", file.name},
                             {"sha256", inkflash::HexOf(file.sha256.data(), file.sha256.size())}});
        }
        output.out << tools::DumpJson(json) << "\n";
        return kExitOk;
    }
    output.out << listPath << ": " << list.hashes.size() << " blocks of " << list.blockSize
               << " bytes, " << list.packageLength << " bytes of " << package;
    // ReadCardFolder returns at least wfconf.ini, so the brackets are never empty here.
    if (!cardDir.empty()) {
        output.out << ", the card files of " << cardDir << " (" << Names(cardFiles) << ")";
    }
    output.out << "; sign it with minisign -Sm " << listPath << "\n";
    return kExitOk;
}

}  // namespace inkpkg
