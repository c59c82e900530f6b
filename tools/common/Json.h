// The tools' JSON: nlohmann's, with objects in insertion order so the output
// is stable from run to run.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace tools {

using Json = nlohmann::ordered_json;

// Two-space indented text, without a final newline. File names are bytes, not
// necessarily UTF-8: a byte that is not part of a UTF-8 character is written
// as U+FFFD, so the output is always valid JSON.
std::string DumpJson(const Json& json);

// The version of the tools' JSON documents: a reader checks it before it
// trusts the keys. Raised when a key changes meaning or goes away.
constexpr int kJsonFormatVersion = 1;

// Where the Debian package installs the documents' JSON Schemas.
constexpr const char* kSchemaFolder = "/usr/share/inkflash/schemas";

// "file:///usr/share/inkflash/schemas/NAME.schema.json": what a document's
// "$schema" says, NAME being the tool and the command ("inkpkg-list").
std::string SchemaUri(const std::string& name);

// "2027-01-04T09:38:31Z": ISO 8601, UTC, to the second.
std::string UtcTimestamp(std::chrono::system_clock::time_point time);

// Who wrote a document and when: the tool's name and the time it began.
struct DocumentOrigin {
    std::string tool;       // "inkpkg"
    std::string startedAt;  // UtcTimestamp
};

// The top of every document: "formatVersion", "$schema" (of `schema`, a
// name as SchemaUri takes it), "tool" (name, version, commit), "startedAt".
Json JsonDocument(const std::string& schema, const DocumentOrigin& origin);

}  // namespace tools
