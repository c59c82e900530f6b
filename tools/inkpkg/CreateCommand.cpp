/*
 * Builds a package from the header bytes, extension and images that a PackageContents names.
 * CreateCommand opens and measures the inputs and checks the total size before it makes the
 * output, then writes the header, the sections in the order of contents.images, and commits.
 * Images are streamed from files kept open in Inputs, while the header body and the extension are
 * read into memory. Inputs::images runs parallel to contents.images, and both writing and
 * reporting index the two lists together. A read or write that fails throws ToolError before
 * Commit is reached.
 */
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "package/PackageFormat.h"
#include "tools/common/Json.h"
#include "tools/common/PackageWriter.h"
#include "tools/inkpkg/Commands.h"
#include "tools/inkpkg/OutputFile.h"
#include "tools/inkpkg/Progress.h"
#include "tools/model/ToolError.h"

namespace inkpkg {
namespace {

using inkflash::kMaxPackagePosition;
using Stream = std::unique_ptr<FILE, int (*)(FILE*)>;

// A default Input, with a null stream and size 0, stands for a file that was not given. The
// unique_ptr makes it movable but not copyable, so one owner closes the stream.
struct Input {
    std::string path;
    Stream stream{nullptr, &std::fclose};
    int64_t size = 0;
};

Input OpenInput(const std::string& path, const char* what) {
    Input input;
    input.path = path;
    input.stream.reset(std::fopen(path.c_str(), "rb"));
    if (!input.stream) throw ToolError(path, "cannot open: " + SystemReason());
    // fstat asks about the open stream, not the path, so the checks and the size belong to the
    // very file that is read later.
    struct stat st {};
    if (fstat(fileno(input.stream.get()), &st) != 0) {
        throw ToolError(path, "cannot stat: " + SystemReason());
    }
    // The size goes into the total check and to the writer before the data is read, so it has to
    // be known up front; a pipe has no such size.
    if (!S_ISREG(st.st_mode)) throw ToolError(path, "not a regular file");
    input.size = st.st_size;
    // INT32_MAX is 2147483647: a file of exactly that many bytes passes and one byte more is
    // refused. The casts to int32_t in WriteHeader and WriteImage rely on this limit.
    if (input.size > INT32_MAX) {
        throw ToolError(path, std::string("the ") + what + " has " + std::to_string(input.size) +
                                  " bytes; its size field holds at most " +
                                  std::to_string(INT32_MAX));
    }
    return input;
}

struct Inputs {
    Input header;
    Input extra;
    std::vector<Input> images;  // in the order of the contents' images
};

// A file named in a manifest: its errors name the manifest's line first.
Input OpenNamedInput(const std::string& path, const char* what, const std::string& origin) {
    try {
        return OpenInput(path, what);
    } catch (const ToolError& e) {
        // An input without an origin keeps its original error, which already names the file.
        if (origin.empty()) throw;
        throw ToolError(origin, e.what());
    }
}

Inputs OpenInputs(const PackageContents& contents) {
    Inputs inputs;
    if (!contents.headerFile.empty()) {
        inputs.header = OpenNamedInput(contents.headerFile, "header", contents.headerOrigin);
        // WriteHeader copies exactly this many bytes out of the file's content, so a shorter file
        // must not get past this point.
        if (inputs.header.size != inkflash::kPackageExtraSizeOffset) {
            throw ToolError(contents.headerFile,
                            "has " + std::to_string(inputs.header.size) + " bytes; the header's " +
                                "uninterpreted part has exactly " +
                                std::to_string(inkflash::kPackageExtraSizeOffset));
        }
    }
    if (!contents.extraFile.empty()) {
        inputs.extra = OpenNamedInput(contents.extraFile, "header extension", contents.extraOrigin);
    }
    for (const ImageSource& image : contents.images) {
        // The temporary label string lives until the whole push_back expression ends, which covers
        // the call that uses its pointer.
        inputs.images.push_back(OpenNamedInput(
            image.file, (std::string(image.kind->label) + " image").c_str(), image.origin));
    }
    return inputs;
}

// Every offset in a package is a signed 32-bit value; refuse before writing.
void CheckPackageSize(const Inputs& inputs, const std::string& outputPath) {
    // The sum is 64-bit because inputs that pass one by one can be too large together: two images
    // of 1.5 GiB each get through OpenInput, but their 3 GiB total is refused here. A total equal
    // to kMaxPackagePosition is allowed.
    int64_t total = int64_t(inkflash::kPackageHeaderSize) + inputs.extra.size;
    for (const Input& image : inputs.images) {
        total += inkflash::kSectionDescriptorSize + image.size;
    }
    if (total > kMaxPackagePosition) {
        throw ToolError(outputPath, "the package would have " + std::to_string(total) +
                                        " bytes, past the 2 GiB its offsets reach");
    }
}

// The extension is metadata, not an image: it is read into memory whole.
std::vector<unsigned char> ReadWhole(Input& input) {
    std::vector<unsigned char> bytes(static_cast<size_t>(input.size));
    // An absent extension has size 0 and a null stream; the empty test keeps fread from being
    // called on it.
    if (!bytes.empty() &&
        std::fread(bytes.data(), 1, bytes.size(), input.stream.get()) != bytes.size()) {
        throw ToolError(input.path, "ends early");
    }
    return bytes;
}

// Without a header file the body stays all zero. The extraSize field is not taken from any input
// file: it is the length of the extension, 0 when there is none.
void WriteHeader(inkflash::PackageWriter& writer, Inputs& inputs, const std::string& outputPath) {
    unsigned char body[inkflash::kPackageExtraSizeOffset] = {};
    if (inputs.header.stream) {
        const std::vector<unsigned char> bytes = ReadWhole(inputs.header);
        std::memcpy(body, bytes.data(), sizeof body);
    }
    const std::vector<unsigned char> extension = ReadWhole(inputs.extra);
    if (!writer.WriteHeader(body, static_cast<int32_t>(extension.size()), extension.data())) {
        throw ToolError(outputPath, writer.Error());
    }
}

void WriteImage(inkflash::PackageWriter& writer, const ImageSource& image, Input& input,
                const Output& output) {
    unsigned char tag[4];
    inkflash::KindTagBytes(image.kind->kind, tag);
    ProgressStream source(input.stream.get(), input.size, image.kind->tag,
                          output.progress ? &output.err : nullptr);
    // The section's size is the one measured in OpenInput, not counted while copying. A failure is
    // reported against the image's path, not the output's.
    if (!writer.AddSection(tag, image.version, source.Stream(), static_cast<int32_t>(input.size))) {
        throw ToolError(input.path, writer.Error());
    }
}

// Files that the output must not replace, the manifest included. Parts that were not given stay in
// the list as empty names.
std::vector<std::string> InputFiles(const PackageContents& contents) {
    std::vector<std::string> files{contents.manifestFile, contents.headerFile, contents.extraFile};
    for (const ImageSource& image : contents.images) files.push_back(image.file);
    return files;
}

void Report(const PackageContents& contents, const Inputs& inputs, const std::string& outputPath,
            int64_t length, const Output& output) {
    const size_t sections = contents.images.size();
    // With -o - the package is on standard output; the report is not.
    std::ostream& out = outputPath == kStandardStream ? output.err : output.out;
    if (!output.json) {
        out << "wrote " << outputPath << ": " << length << " bytes, " << sections
            << (sections == 1 ? " section\n" : " sections\n");
        return;
    }
    tools::Json json = JsonDocument("create", output);
    json["package"] = outputPath;
    json["length"] = length;
    tools::Json& list = json["sections"] = tools::Json::array();
    // Section numbers count from 1, so images[0] is reported as number 1.
    for (size_t i = 0; i < sections; ++i) {
        const ImageSource& image = contents.images[i];
        list.push_back({{"number", i + 1},
                        {"kind", image.kind->tag},
                        {"version", image.version},
                        {"size", inputs.images[i].size},
                        {"file", image.file}});
    }
    out << tools::DumpJson(json) << "\n";
}

}  // namespace

int CreateCommand(const PackageContents& contents, const std::string& outputPath, bool force,
                  const Output& output) {
    // Both tests catch an empty image list; the manifest case comes first because its remedy is a
    // manifest section, not a flag.
    if (contents.images.empty() && !contents.manifestFile.empty()) {
        throw ToolError(contents.manifestFile,
                        "the manifest names no image; give each one a section, such as [boot] "
                        "with file = FILE and version = N");
    }
    if (contents.images.empty()) {
        throw ToolError(outputPath,
                        "no image given; give one with a kind flag (--boot FILE:VERSION, --kn "
                        "FILE:VERSION, ...) or a manifest (-m MANIFEST)");
    }
    const OutputRules rules{force, InputFiles(contents)};
    // Checked before any input is opened, and the same rules are handed to OutputFile below.
    CheckOutput(outputPath, rules, true);
    Inputs inputs = OpenInputs(contents);
    CheckPackageSize(inputs, outputPath);
    // Made only after the inputs are open and the total fits, so those refusals come before any
    // writing.
    OutputFile file(outputPath, rules, &output.out);
    inkflash::PackageWriter writer(file.Stream());
    WriteHeader(writer, inputs, outputPath);
    for (size_t i = 0; i < contents.images.size(); ++i) {
        WriteImage(writer, contents.images[i], inputs.images[i], output);
    }
    if (!writer.Finish()) throw ToolError(outputPath, writer.Error());
    file.Commit();
    Report(contents, inputs, outputPath, writer.Position(), output);
    return 0;
}

}  // namespace inkpkg
