// Checks of the command line's files and values before anything is laid
// out: each throws UsageError that names the option and its value and says
// what is wrong in the user's terms.
#pragma once

#include <cstdint>
#include <string>

#include "tools/common/OutputRules.h"
#include "tools/inksim/Backend.h"

namespace inksim {

// BYTES, or with K, M or G.
uint64_t ParseSize(const std::string& option, const std::string& text);
// A size the eMMC can have: whole sectors with room for the reserved area,
// and a power of two where the backend wants one. `subject` names where it
// came from ("--emmc-size 1000").
void CheckEmmcBytes(const std::string& subject, uint64_t bytes, const BackendCapabilities& can);
// --emmc: an existing eMMC image to read and write back, or a new file in a
// folder that can take it; with `writtenBack` false (--emmc-out) an existing
// image to read.
void CheckEmmcImage(const std::string& path, const BackendCapabilities& can,
                    bool writtenBack = true);
// A file-backed board keeps each partition in a file beside the image
// (IMAGE.p1, IMAGE.p2): an image whose partition table names partitions
// needs them.
void CheckSideFiles(const std::string& path);
// A readable file (--package).
void CheckInputFile(const std::string& option, const std::string& path);
// A folder to read (--card).
void CheckInputFolder(const std::string& option, const std::string& path);
// A folder to write in, or one that can be made (--dir).
void CheckOutputFolder(const std::string& option, const std::string& path);
// The same, and new or empty (--frames, --kernel-log): files of an earlier
// run would mix with this one's.
void CheckNewOrEmptyFolder(const std::string& option, const std::string& path);
// A file to write (--junit): nothing yet, or a file that `rules` let it
// replace, in a folder that can take it.
void CheckOutputFile(const std::string& option, const std::string& path,
                     const tools::OutputRules& rules);
// An output is not one of the run's inputs (same device and inode).
void CheckNotSameFile(const std::string& option, const std::string& path,
                      const std::string& inputOption, const std::string& input);
// --board-dir: missing, or an empty folder.
void CheckBoardFolder(const std::string& path);
// --timeout: more than zero seconds.
void CheckTimeout(double seconds);
// Any option of seconds: more than zero.
void CheckSeconds(const std::string& option, double seconds);

}  // namespace inksim
