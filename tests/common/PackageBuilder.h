// Test packages, built with the real package writer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/LittleEndian.h"
#include "tools/common/PackageWriter.h"

namespace inkflash::test {

using Bytes = std::vector<unsigned char>;
using PackageRecipe = std::function<void(PackageWriter&)>;

// Bytes 0, 1, 2, ... of the given length, so misplaced data shows.
inline Bytes Pattern(size_t size, unsigned seed = 0) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + seed);
    return bytes;
}

inline Bytes ReadAll(FILE* file) {
    Bytes bytes;
    rewind(file);
    unsigned char buffer[65536];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, file)) > 0;) {
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

// A package in a temporary file, standing at its start as the updater opens it.
inline FILE* BuildPackageFile(const PackageRecipe& recipe) {
    FILE* file = std::tmpfile();
    PackageWriter writer(file);
    recipe(writer);
    EXPECT_TRUE(writer.Finish()) << writer.Error();
    rewind(file);
    return file;
}

inline Bytes BuildPackage(const PackageRecipe& recipe) {
    FILE* file = BuildPackageFile(recipe);
    Bytes bytes = ReadAll(file);
    fclose(file);
    return bytes;
}

inline void Header(PackageWriter& writer, int32_t extraSize = 0) {
    EXPECT_TRUE(writer.WriteHeader(nullptr, extraSize, nullptr)) << writer.Error();
}

// One section of a test package: its kind, its version and its image's size.
struct Section {
    ModuleKind kind;
    int32_t version;
    int32_t size;
};

inline void AddSection(PackageWriter& writer, const Section& section, const std::string& image) {
    EXPECT_TRUE(writer.AddSection(section.kind, section.version, image.data(), section.size))
        << writer.Error();
}

// With Pattern(size, kind) as the image.
inline void AddSection(PackageWriter& writer, const Section& section) {
    const Bytes data =
        Pattern(static_cast<size_t>(section.size), static_cast<unsigned>(section.kind));
    AddSection(writer, section, std::string(data.begin(), data.end()));
}

// Bytes of one image, different for every kind, version and position: the
// images of the updater's packages, which the tests then look for on the devices.
inline std::string ImageBytes(ModuleKind kind, int32_t version, int32_t size) {
    std::string bytes(static_cast<size_t>(size), '\0');
    uint32_t state =
        0x9E3779B9u * (static_cast<uint32_t>(kind) + 1) ^ static_cast<uint32_t>(version);
    for (auto& b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<char>(state >> 24);
    }
    return bytes;
}

using ImageOf = std::function<std::string(const Section&)>;
inline std::string ImageBytesOf(const Section& section) {
    return ImageBytes(section.kind, section.version, section.size);
}

// The header, then `sections` in this order, each with its image.
inline Bytes BuildPackage(const std::vector<Section>& sections,
                          const ImageOf& image = ImageBytesOf) {
    return BuildPackage([&](PackageWriter& writer) {
        Header(writer);
        for (const Section& s : sections) AddSection(writer, s, image(s));
    });
}

// The same package at `path`.
inline void WritePackageFile(const std::string& path, const std::vector<Section>& sections,
                             const ImageOf& image = ImageBytesOf) {
    const Bytes bytes = BuildPackage(sections, image);
    FILE* out = std::fopen(path.c_str(), "wb");
    const bool written =
        out != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    if (out == nullptr || std::fclose(out) != 0 || !written) {
        std::fprintf(stderr, "package %s: cannot write\n", path.c_str());
        std::abort();
    }
}

inline void TaggedSection(PackageWriter& writer, const char (&tag)[5], int32_t version,
                          int32_t size) {
    const Bytes data = Pattern(static_cast<size_t>(size));
    EXPECT_TRUE(
        writer.AddSection(reinterpret_cast<const unsigned char*>(tag), version, data.data(), size))
        << writer.Error();
}

// Bytes as given: a word that matches no tag, or a crafted descriptor.
inline void Raw(PackageWriter& writer, const Bytes& bytes) {
    EXPECT_TRUE(writer.WriteRaw(bytes.data(), bytes.size())) << writer.Error();
}

// A descriptor {tag, version, size} with no data behind it.
inline Bytes Descriptor(const char (&tag)[5], int32_t version, int32_t size) {
    Bytes bytes(tag, tag + 4);
    for (int32_t field : {version, size}) {
        unsigned char stored[4];
        StoreLE32(field, stored);
        bytes.insert(bytes.end(), stored, stored + 4);
    }
    return bytes;
}

}  // namespace inkflash::test
