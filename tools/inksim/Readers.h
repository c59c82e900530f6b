// The kinds of simulated reader behind one interface.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "tools/inksim/Backend.h"
#include "tools/inksim/Board.h"
#include "tools/inksim/Toolchain.h"

namespace inksim {

// A backend before any reader is laid out: what it can do, what it needs of
// the build, and how to lay out one reader.
struct ReaderType {
    const BackendCapabilities* capabilities;
    void (*checkToolchain)(const Toolchain& toolchain);
    std::unique_ptr<Reader> (*open)(const Toolchain& toolchain, const BoardOptions& board,
                                    FILE* echo, double timeoutSeconds);
};

// The device sandbox, host or armhf build (under qemu-arm).
const ReaderType& SandboxReaders();
// The armhf build on a real ARM kernel under qemu-system-arm.
const ReaderType& EmulatedBoardReaders();
// The one a report names by its capabilities' id; the sandbox for any other.
const ReaderType& ReadersNamed(const std::string& id);

// Lays out a reader; it is given back when the pointer goes.
std::unique_ptr<Reader> OpenReader(const ReaderType& type, const Toolchain& toolchain,
                                   const BoardOptions& board, FILE* echo, double timeoutSeconds);

// The package on the card as `name`, and beside it, under the same name, its
// signature, its block list and the list's signature where they lie beside
// `package`: what a keyed updater reads.
void PutPackageOnCard(const Reader& reader, const std::string& package, const std::string& name);

}  // namespace inksim
