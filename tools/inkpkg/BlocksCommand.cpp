#include <cstdio>

#include "tools/common/Json.h"
#include "tools/inkpkg/Cli.h"
#include "tools/inkpkg/Commands.h"
#include "tools/inkpkg/OutputFile.h"
#include "tools/inkpkg/Signing.h"
#include "tools/inkpkg/ToolError.h"

namespace inkpkg {

int BlocksCommand(const std::string& package, bool force, const Output& output) {
    const std::string listPath = package + inkflash::kBlockListSuffix;
    const inkflash::BlockList list = BlockListOfFile(package);
    const std::string bytes = inkflash::SerializeBlockList(list);
    OutputFile out(listPath, {force, {package}});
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
        output.out << tools::DumpJson(json) << "\n";
        return kExitOk;
    }
    output.out << listPath << ": " << list.hashes.size() << " blocks of " << list.blockSize
               << " bytes, " << list.packageLength << " bytes of " << package
               << "; sign it with minisign -Sm " << listPath << "\n";
    return kExitOk;
}

}  // namespace inkpkg
