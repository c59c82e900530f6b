
#include "Commands.h"
#include "DeviceImage.h"
#include "Json.h"
#include "Text.h"
#include "ToolError.h"
#include "storage/InfoBlock.h"

namespace inkpkg {

using tools::DumpJson;
using tools::Json;

namespace {

using inkflash::InfoBlock;
using inkflash::kModuleKinds;

Json InfoJson(const DeviceImage& device, const InfoBlock& block) {
    Json json = Json::object();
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
    constexpr size_t kBytesPerRow = 16;
    for (size_t row = 0; row < sizeof block.serialNumber; row += kBytesPerRow) {
        out << (row == 0 ? "serial number:    " : "                  ")
            << HexBytes(block.serialNumber + row, kBytesPerRow) << "\n";
    }
}

}  // namespace

int InfoCommand(const std::string& path, const Output& output) {
    const DeviceImage device(path);
    const inkflash::InfoBlock block = device.ReadInfoBlock();
    if (output.json) {
        output.out << DumpJson(InfoJson(device, block)) << "\n";
    } else {
        PrintInfo(output.out, device, block);
    }
    return 0;
}

}  // namespace inkpkg
