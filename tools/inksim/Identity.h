// What a report says about itself and about what it read, so that a report
// found later names the exact files and tool behind it: the tool, its version
// and when it began; the sha256 and size of each input file; the build line
// of the updater's banner. Every JSON document, JUnit file and HTML page of
// inksim carries the stamp.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "tools/common/Json.h"

namespace inksim {

struct ToolStamp {
    std::string name;     // "inksim"
    std::string version;  // "0.1"
    std::string commit;   // the commit the tool was built from
    std::time_t startedAt = 0;
};
// inksim's, begun now.
ToolStamp StampNow();

// "2027-01-03T09:07:17Z"; and back (0: not such a time).
std::string IsoTime(std::time_t when);
std::time_t ParseIsoTime(const std::string& text);

struct FileIdentity {
    std::string path;    // as the report names it ("" for none)
    std::string sha256;  // lower-case hex
    uint64_t size = 0;
};
// Reads the whole file. Throws InksimError naming it when it cannot be read.
FileIdentity IdentifyFile(const std::string& path);

// The line of the updater's banner that names its build (the line after
// "NAME:" below "----------"), from a console; "" when it shows no banner.
std::string BannerBuildLine(const std::string& console);

// {"name": "inksim", "version": "0.1", "commit": "..."}
tools::Json ToolJson(const ToolStamp& stamp);
// Adds "tool" and "startedAt" to a document.
void PutStamp(tools::Json& document, const ToolStamp& stamp);
// {"path", "sha256", "size"}; without "path" when `withPath` is false.
tools::Json FileJson(const FileIdentity& file, bool withPath = true);

// The stamp in a line of a text report or a page: "inksim 0.1 (commit ...), began 2027-...Z".
std::string StampLine(const ToolStamp& stamp);

}  // namespace inksim
