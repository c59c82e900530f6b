// The two kinds of simulated reader behind one interface.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "tools/inksim/Backend.h"
#include "tools/inksim/Board.h"
#include "tools/inksim/Toolchain.h"

namespace inksim {

enum class ReaderKind {
    Sandbox,        // the device sandbox, host or armhf build (under qemu-arm)
    EmulatedBoard,  // the armhf build on a real ARM kernel under qemu-system-arm
};

// Lays out a reader; it is given back when the pointer goes.
std::unique_ptr<Reader> OpenReader(ReaderKind kind, const Toolchain& toolchain,
                                   const BoardOptions& board, FILE* echo, double timeoutSeconds);

// The package on the card as `name`, and beside it, under the same name, its
// signature, its block list and the list's signature where they lie beside
// `package`: what a keyed updater reads.
void PutPackageOnCard(const Reader& reader, const std::string& package, const std::string& name);

}  // namespace inksim
