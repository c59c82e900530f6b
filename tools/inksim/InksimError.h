// What went wrong, and on which file or step; inksim prints it and exits 1.
#pragma once

#include <string>

#include "host/Error.h"

namespace inksim {

// The host library's own failures (files, boards) are printed the same way.
class InksimError : public inkflash::host::Error {
  public:
    using inkflash::host::Error::Error;
};

// A command line that cannot run: inksim exits 2.
class UsageError : public InksimError {
  public:
    using InksimError::InksimError;
};

// The sandbox itself failed (a board's device node is not what make-board
// promised): not the updater's doing; a campaign runs that cut again.
class SandboxFault : public InksimError {
  public:
    using InksimError::InksimError;
};

using inkflash::host::SystemReason;

}  // namespace inksim
