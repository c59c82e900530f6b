// The two kinds of simulated reader behind one interface.
#pragma once

#include <cstdio>
#include <memory>

#include "Backend.h"
#include "Board.h"
#include "Toolchain.h"

namespace inksim {

enum class ReaderKind {
    Sandbox,        // the device sandbox, host or armhf build (under qemu-arm)
    EmulatedBoard,  // the armhf build on a real ARM kernel under qemu-system-arm
};

// Lays out a reader; it is given back when the pointer goes.
std::unique_ptr<Reader> OpenReader(ReaderKind kind, const Toolchain& toolchain,
                                   const BoardOptions& board, FILE* echo, double timeoutSeconds);

}  // namespace inksim
