#include "tools/inksim/Readers.h"

#include <unistd.h>

#include "tools/inksim/EmulatedBoard.h"
#include "tools/inksim/SandboxBackend.h"

namespace inksim {

std::unique_ptr<Reader> OpenReader(ReaderKind kind, const Toolchain& toolchain,
                                   const BoardOptions& board, FILE* echo, double timeoutSeconds) {
    if (kind == ReaderKind::EmulatedBoard) {
        return std::make_unique<EmulatedBoardBackend>(toolchain, board, echo, timeoutSeconds);
    }
    return std::make_unique<SandboxBackend>(toolchain, board, echo, timeoutSeconds);
}

void PutPackageOnCard(const Reader& reader, const std::string& package, const std::string& name) {
    reader.PutOnCard(package, name);
    for (const char* suffix : {".minisig", ".blocks", ".blocks.minisig"}) {
        if (access((package + suffix).c_str(), F_OK) == 0) {
            reader.PutOnCard(package + suffix, name + suffix);
        }
    }
}

}  // namespace inksim
