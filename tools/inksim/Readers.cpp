/*
 * Picks the Reader implementation for a kind: EmulatedBoard gets the emulated one, everything else
 * the sandbox, and both are built from the same four arguments.
 */
#include "Readers.h"

#include "EmulatedBoard.h"
#include "SandboxBackend.h"

namespace inksim {

std::unique_ptr<Reader> OpenReader(ReaderKind kind, const Toolchain& toolchain,
                                   const BoardOptions& board, FILE* echo, double timeoutSeconds) {
    if (kind == ReaderKind::EmulatedBoard) {
        return std::make_unique<EmulatedBoardBackend>(toolchain, board, echo, timeoutSeconds);
    }
    return std::make_unique<SandboxBackend>(toolchain, board, echo, timeoutSeconds);
}

}  // namespace inksim
