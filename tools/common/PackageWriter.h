// The update package format, write side: builds packages front to back for the
// host tools, the tests and the fuzz seeds; the device program only reads
// packages. Layout as in package/PackageFormat.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/ModuleKinds.h"

namespace inkflash {

// The 4 tag bytes of a kind as a package stores them: the tag, zero-padded.
void KindTagBytes(ModuleKind kind, unsigned char tag[4]);

// Writes one package to `out`, which stands where the package begins and is
// not owned. Every call returns true on success; after the first failure every
// call fails and Error() says why. Sizes are checked to fit signed 32 bits and
// the whole package to stay below 2 GiB, the reach of its offsets; the raw
// writes are for crafted packages (odd words, bad sizes, cut-short sections).
class PackageWriter {
  public:
    explicit PackageWriter(FILE* out);

    // The 40-byte header: 36 uninterpreted bytes (nullptr: zeros) and extraSize,
    // then extraSize bytes of extension (nullptr: zeros). Call first.
    [[nodiscard]] bool WriteHeader(const unsigned char body[36], int32_t extraSize,
                                   const void* extension);

    // One section {tag, version, size, data}, in the order of the calls. The data
    // comes from memory, or is streamed from `data`'s current position in
    // bounded chunks, which must deliver all `size` bytes.
    [[nodiscard]] bool AddSection(const unsigned char tag[4], int32_t version, const void* data,
                                  int32_t size);
    [[nodiscard]] bool AddSection(const unsigned char tag[4], int32_t version, FILE* data,
                                  int32_t size);
    [[nodiscard]] bool AddSection(ModuleKind kind, int32_t version, const void* data, int32_t size);

    // Bytes exactly as given.
    [[nodiscard]] bool WriteRaw(const void* bytes, size_t count);

    // Flushes the stream.
    [[nodiscard]] bool Finish();

    // Bytes written so far: the file position of the next byte.
    int64_t Position() const { return m_position; }
    const char* Error() const { return m_error.c_str(); }

  private:
    [[nodiscard]] bool Fail(const std::string& message);
    [[nodiscard]] bool Reserve(int64_t count, const char* what);
    [[nodiscard]] bool Put(const void* bytes, size_t count);
    [[nodiscard]] bool WriteDescriptor(const unsigned char tag[4], int32_t version, int32_t size);

    FILE* m_out;
    int64_t m_position = 0;
    bool m_failed = false;
    std::string m_error;
};

}  // namespace inkflash
