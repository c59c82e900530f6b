/*
 * Describes each backend by a table of plain function pointers, so that callers can pick a reader
 * kind at run time without naming its class. The Open template is the factory behind both tables,
 * and OpenReader reaches it through the chosen one. PutPackageOnCard works on whichever reader
 * came out of that.
 */
#include "tools/inksim/Readers.h"

#include <unistd.h>

#include "tools/inksim/EmulatedBoard.h"
#include "tools/inksim/SandboxBackend.h"

namespace inksim {
namespace {

template <class ReaderClass>
std::unique_ptr<Reader> Open(const Toolchain& toolchain, const BoardOptions& board, FILE* echo,
                             double timeoutSeconds) {
    return std::make_unique<ReaderClass>(toolchain, board, echo, timeoutSeconds);
}

}  // namespace

const ReaderType& SandboxReaders() {
    // Built on the first call and kept until the program ends, so the references and pointers
    // handed out stay valid. The lambda captures nothing, which lets it convert to the plain
    // function pointer.
    static const ReaderType type{&SandboxBackend::kCapabilities,
                                 [](const Toolchain& toolchain) { toolchain.Check(); },
                                 &Open<SandboxBackend>};
    return type;
}

const ReaderType& EmulatedBoardReaders() {
    static const ReaderType type{&EmulatedBoardBackend::kCapabilities,
                                 [](const Toolchain& toolchain) { toolchain.CheckForBoard(); },
                                 &Open<EmulatedBoardBackend>};
    return type;
}

const ReaderType& ReadersNamed(const std::string& id) {
    for (const ReaderType* type : {&SandboxReaders(), &EmulatedBoardReaders()}) {
        if (type->capabilities->id == id) return *type;
    }
    return SandboxReaders();
}

std::unique_ptr<Reader> OpenReader(const ReaderType& type, const Toolchain& toolchain,
                                   const BoardOptions& board, FILE* echo, double timeoutSeconds) {
    return type.open(toolchain, board, echo, timeoutSeconds);
}

void PutPackageOnCard(const Reader& reader, const std::string& package, const std::string& name) {
    reader.PutOnCard(package, name);
    for (const char* suffix : {".minisig", ".blocks", ".blocks.minisig"}) {
        // A companion file that does not exist is skipped without an error. The suffix goes on
        // `name` as well, so a package put on the card under another name keeps its companions.
        if (access((package + suffix).c_str(), F_OK) == 0) {
            reader.PutOnCard(package + suffix, name + suffix);
        }
    }
}

}  // namespace inksim
