// What `inkpkg create` is asked to build, from its flags or from a manifest.
//
// The manifest is INI-like, one section per kind, named by the kind's tool
// name (boot, hard, oem, rckn, rcfs, kn, logo, fs), each with a `file` and a
// `version`; an optional [package] section names the `header` (36 bytes) and
// `extra` (the header extension) files. Blank lines and lines starting with
// '#' or ';' are ignored; relative paths are taken from the manifest's folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/ModuleKinds.h"

namespace inkpkg {

struct ImageSource {
    const inkflash::ModuleKindInfo* kind = nullptr;
    std::string file;
    int32_t version = 0;
    std::string origin;  // "MANIFEST:LINE" of its file key; empty for a flag
};

struct PackageContents {
    std::string manifestFile;  // empty: given by flags
    std::string headerFile;    // empty: 36 zero bytes
    std::string extraFile;     // empty: no extension
    std::string headerOrigin;  // "MANIFEST:LINE" of the key, as for images
    std::string extraOrigin;
    std::vector<ImageSource> images;  // at most one per kind, in module order
};

// The kind a tool name or its long form ("kn" or "kernel", "rcfs" or
// "recovery-file-system") names; nullptr when none.
const inkflash::ModuleKindInfo* KindByToolName(const std::string& name);
// The long form of a kind's name: its label in lower case, blanks as dashes.
std::string LongName(const inkflash::ModuleKindInfo& kind);
// Why `name` names no kind: the nearest kind name, and all of them.
std::string UnknownKindReason(const std::string& name);

// Decimal, optional sign, within a signed 32-bit integer.
bool ParseVersion(const std::string& text, int32_t& version);

// FILE:VERSION, split at the last colon. Throws ToolError naming the flag.
ImageSource ParseImageFlag(const inkflash::ModuleKindInfo& kind, const std::string& value);

// Adds an image in module order; throws ToolError when the kind is there already.
void AddImage(PackageContents& contents, const ImageSource& image, const std::string& source);

// Throws ToolError naming the manifest and the line.
PackageContents ReadManifest(const std::string& path);
PackageContents ParseManifest(const std::string& text, const std::string& name,
                              const std::string& folder);

}  // namespace inkpkg
