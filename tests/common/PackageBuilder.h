// Test packages, built with the real package writer.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <vector>

#include "PackageWriter.h"
#include "common/LittleEndian.h"

namespace inkflash::testing {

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

inline void Section(PackageWriter& writer, ModuleKind kind, int32_t version, int32_t size) {
    const Bytes data = Pattern(static_cast<size_t>(size), static_cast<unsigned>(kind));
    EXPECT_TRUE(writer.AddSection(kind, version, data.data(), size)) << writer.Error();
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

}  // namespace inkflash::testing
