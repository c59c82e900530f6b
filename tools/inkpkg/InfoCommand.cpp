
/*
 * Reads the info block of an eMMC image and prints it as text or as one JSON document. InfoCommand
 * refuses a file that begins like an update package, then opens the image, reads the block once
 * and hands both to InfoJson or PrintInfo. Either way the serial number is shown as raw hex, and
 * also as text when SerialText accepts it.
 */
#include <algorithm>

#include "storage/InfoBlock.h"
#include "tools/common/Json.h"
#include "tools/inkpkg/Commands.h"
#include "tools/inkpkg/InputFile.h"
#include "tools/inkpkg/Text.h"
#include "tools/model/DeviceImage.h"
#include "tools/model/PackageLayout.h"
#include "tools/model/ToolError.h"

namespace inkpkg {

using tools::DumpJson;
using tools::Json;

namespace {

using inkflash::InfoBlock;
using inkflash::kModuleKinds;

// The serial number as text: printable ASCII up to its first NUL, only NULs
// after it. Empty when it is not such a text.
std::string SerialText(const InfoBlock& block) {
    const unsigned char* begin = block.serialNumber;
    const unsigned char* end = begin + sizeof block.serialNumber;
    // With no NUL in the field, nul equals end: the whole field must then be printable, and the
    // padding check passes on an empty range.
    const unsigned char* nul = std::find(begin, end, 0);
    const bool printable =
        std::all_of(begin, nul, [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
    // Refuses a field such as A, B, NUL, C, whose first part alone would look like a good serial
    // number.
    const bool padded = std::all_of(nul, end, [](unsigned char c) { return c == 0; });
    return printable && padded ? std::string(begin, nul) : std::string();
}

Json InfoJson(const DeviceImage& device, const InfoBlock& block, const Output& output) {
    Json json = JsonDocument("info", output);
    json["device"] = device.Path();
    json["sectors"] = device.Sectors();
    json["hasInfo"] = block.hasInfo;
    json["hasOEMInfo"] = block.hasOEMInfo;
    Json& versions = json["versions"] = Json::object();
    for (const auto& kind : kModuleKinds) {
        versions[kind.tag] = block.versions[static_cast<int>(kind.kind)];
    }
    json["updateFileName"] = block.updateFileName;
    json["serialNumber"] = HexBytes(block.serialNumber, sizeof block.serialNumber, "");
    const std::string text = SerialText(block);
    // Null when SerialText gives nothing, which covers a field of only NULs as well as one that is
    // not text.
    json["serialText"] = text.empty() ? Json() : Json(text);
    return json;
}

void PrintInfo(std::ostream& out, const DeviceImage& device, const InfoBlock& block) {
    out << "device:           " << device.Path() << "\n";
    out << "sectors:          " << device.Sectors() << " (" << device.Bytes() << " bytes)\n";
    out << "has info:         " << (block.hasInfo ? "yes" : "no (no \"boot\" tag)") << "\n";
    out << "OEM info record:  " << (block.hasOEMInfo ? "present" : "absent") << "\n";
    out << "versions:\n";
    for (const auto& kind : kModuleKinds) {
        out << "  " << PadRight(kind.tag, 6) << block.versions[static_cast<int>(kind.kind)] << "\n";
    }
    out << "update file name: " << Printable(block.updateFileName) << "\n";
    const std::string text = SerialText(block);
    if (!text.empty()) out << "serial number:    \"" << text << "\"\n";
    constexpr size_t kBytesPerRow = 16;
    // Each row reads 16 whole bytes, so the size of serialNumber must be a multiple of 16. Only
    // the first row can carry the label, and only if no text line has carried it already.
    for (size_t row = 0; row < sizeof block.serialNumber; row += kBytesPerRow) {
        out << (row == 0 && text.empty() ? "serial number:    " : "                  ")
            << HexBytes(block.serialNumber + row, kBytesPerRow) << "\n";
    }
}

}  // namespace

int InfoCommand(const std::string& given, const Output& output) {
    // Declared before device, so destroyed after it: for standard input the path names a
    // descriptor that must stay open while the image is read.
    const InputFile input(given, output);
    const std::string& path = input.Name();
    if (BeginsLikePackage(input.Path())) {
        throw ToolError(path, "looks like an update package, not an eMMC image; inkpkg list " +
                                  path + " shows a package");
    }
    const DeviceImage device(input.Path(), path);
    const inkflash::InfoBlock block = device.ReadInfoBlock();
    if (output.json) {
        output.out << DumpJson(InfoJson(device, block, output)) << "\n";
    } else {
        PrintInfo(output.out, device, block);
    }
    return 0;
}

}  // namespace inkpkg
