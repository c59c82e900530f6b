/*
 * Packages are written through PackageWriter and held to exact bytes, positions and error texts.
 * The layout tests pass a callback to BuildPackage and compare the bytes it returns with bytes
 * spelled out by hand or with a second package built another way. The failure tests make their own
 * writer over a temporary file or a stream that stops taking bytes, since they read the writer's
 * error afterwards. A writer takes its header before anything else, then the sections, and once a
 * call has failed the later ones fail too.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "package/PackageFormat.h"
#include "tests/common/PackageBuilder.h"
#include "tools/common/PackageWriter.h"

namespace inkflash::test {
namespace {

TEST(PackageWriter, LaysOutHeaderExtensionAndSectionsInOrder) {
    unsigned char body[36];
    for (int i = 0; i < 36; ++i) body[i] = static_cast<unsigned char>(0xA0 + i);
    const unsigned char extension[3] = {'e', 'x', 't'};
    const unsigned char data[2] = {0x11, 0x22};
    const Bytes package = BuildPackage([&](PackageWriter& w) {
        EXPECT_TRUE(w.WriteHeader(body, 3, extension));
        EXPECT_TRUE(w.AddSection(ModuleKind::Kernel, -2, data, 2));
        EXPECT_TRUE(w.AddSection(ModuleKind::OEMInfo, 0x01020304, data, 0));
        // The header is 36 body bytes plus a four-byte extension size, so 40. The extension adds
        // 3, the first section a 12-byte descriptor and 2 bytes of data, the second a descriptor
        // alone: 69 in all.
        EXPECT_EQ(w.Position(), 40 + 3 + 14 + 12);
    });
    Bytes expected(body, body + 36);
    expected.insert(expected.end(), {3, 0, 0, 0, 'e', 'x', 't'});
    // A descriptor is a four-byte tag, then the number and the data size as little-endian 32-bit
    // values. The number -2 becomes FE FF FF FF.
    expected.insert(expected.end(),
                    {'k', 'n', 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0x11, 0x22});
    // Four different bytes in 0x01020304 make a wrong byte order visible. With size 0 nothing
    // follows the descriptor, even though a data pointer was given.
    expected.insert(expected.end(), {'o', 'e', 'm', 0, 4, 3, 2, 1, 0, 0, 0, 0});
    EXPECT_EQ(package, expected);
}

TEST(PackageWriter, DefaultHeaderAndExtensionAreZeros) {
    const Bytes package = BuildPackage([](PackageWriter& w) { Header(w, 600); });
    Bytes expected(40 + 600, 0);
    // 600 is 0x0258, stored as 58 02. A size above 255 is needed to exercise the second byte.
    expected[36] = 600 & 0xFF;
    expected[37] = 600 >> 8;
    EXPECT_EQ(package, expected);
}

// Streamed data goes in bounded chunks; sizes around the chunk must all land whole.
TEST(PackageWriter, StreamsDataFromAFile) {
    for (int32_t size : {0, 1, 16383, 16384, 16385, 100000}) {
        const Bytes data = Pattern(static_cast<size_t>(size), 3);
        FILE* source = std::tmpfile();
        if (size > 0) {
            EXPECT_EQ(fwrite(data.data(), 1, data.size(), source), data.size());
        }
        // Writing left the position at the end of the file; without the rewind AddSection would
        // find no data there.
        rewind(source);
        const Bytes streamed = BuildPackage([&](PackageWriter& w) {
            Header(w);
            unsigned char tag[4];
            KindTagBytes(ModuleKind::FileSystem, tag);
            EXPECT_TRUE(w.AddSection(tag, 1, source, size)) << w.Error();
        });
        fclose(source);
        // The same section given from memory is the reference, so the source of the data must make
        // no difference to the package.
        const Bytes direct = BuildPackage([&](PackageWriter& w) {
            Header(w);
            EXPECT_TRUE(w.AddSection(ModuleKind::FileSystem, 1, data.data(), size));
        });
        EXPECT_EQ(streamed, direct) << size;
    }
}

TEST(PackageWriter, KindTagsArePadded) {
    struct Row {
        ModuleKind kind;
        unsigned char tag[4];
    } rows[] = {{ModuleKind::Boot, {'b', 'o', 'o', 't'}},
                {ModuleKind::OEMInfo, {'o', 'e', 'm', 0}},
                {ModuleKind::Kernel, {'k', 'n', 0, 0}},
                {ModuleKind::FileSystem, {'f', 's', 0, 0}}};
    for (const auto& row : rows) {
        unsigned char tag[4];
        KindTagBytes(row.kind, tag);
        // All four bytes are compared, so the zeros that fill a short tag are checked too; a
        // string comparison would stop at the first of them.
        EXPECT_EQ(std::memcmp(tag, row.tag, 4), 0) << Info(row.kind).tag;
    }
}

struct RefusalCase {
    const char* name;
    bool afterHeader;                          // the refused call follows a header
    std::function<bool(PackageWriter&)> step;  // the call that must fail
    const char* error;
    int64_t positionAfter;  // nothing of the refused call is written
};

// Serves as a non-null data pointer. The rows that pass it with a huge or negative size rely on
// the refusal coming before any data is read, since only one byte is there.
const unsigned char kByte[1] = {0};

// The two size limits are missed by one byte: 40 + 12 + (INT32_MAX - 51) and 40 + (INT32_MAX - 39)
// both give 2147483648. That sum no longer fits an int32_t, so it has to be formed in a wider
// type.
const RefusalCase kRefusals[] = {
    {"negative_size", true,
     [](PackageWriter& w) { return w.AddSection(ModuleKind::Boot, 1, kByte, -1); },
     "section: negative size -1", 40},
    {"section_past_2gib", true,
     [](PackageWriter& w) { return w.AddSection(ModuleKind::Boot, 1, kByte, INT32_MAX - 51); },
     "section: the package would reach 2147483648 bytes, past 2 GiB", 40},
    {"extension_past_2gib", false,
     [](PackageWriter& w) { return w.WriteHeader(nullptr, INT32_MAX - 39, nullptr); },
     "header: the package would reach 2147483648 bytes, past 2 GiB", 0},
    {"negative_extra_size", false,
     [](PackageWriter& w) { return w.WriteHeader(nullptr, -4, nullptr); },
     "header: negative extraSize -4", 0},
    {"no_data", true,
     [](PackageWriter& w) { return w.AddSection(ModuleKind::Boot, 1, nullptr, 5); },
     "section: no data for 5 bytes", 40},
    {"short_stream", true,
     [](PackageWriter& w) {
         // The end of a stream shows only while copying, so here the descriptor and the three
         // bytes found are already out and the position is 55.
         FILE* source = std::tmpfile();
         EXPECT_EQ(fwrite("abc", 1, 3, source), 3u);
         rewind(source);
         unsigned char tag[4] = {'l', 'o', 'g', 'o'};
         const bool ok = w.AddSection(tag, 1, source, 10);
         fclose(source);
         return ok;
     },
     "section: data ended after 3 of 10 bytes", 40 + 12 + 3},
};

TEST(PackageWriter, RefusesWhatTheFormatCannotHold) {
    for (const auto& row : kRefusals) {
        FILE* file = std::tmpfile();
        // Each row needs a fresh writer because a failed one stays failed.
        PackageWriter writer(file);
        if (row.afterHeader) {
            ASSERT_TRUE(writer.WriteHeader(nullptr, 0, nullptr));
        }
        EXPECT_FALSE(row.step(writer)) << row.name;
        EXPECT_EQ(writer.Position(), row.positionAfter) << row.name;
        // The first failure sticks and keeps its reason.
        EXPECT_FALSE(writer.WriteRaw(kByte, 1)) << row.name;
        EXPECT_FALSE(writer.Finish()) << row.name;
        EXPECT_EQ(std::string(writer.Error()), row.error) << row.name;
        fclose(file);
    }
}

TEST(PackageWriter, HeaderComesFirst) {
    FILE* file = std::tmpfile();
    PackageWriter writer(file);
    ASSERT_TRUE(writer.WriteRaw(kByte, 1));
    EXPECT_FALSE(writer.WriteHeader(nullptr, 0, nullptr));
    EXPECT_STREQ(writer.Error(), "header: must come first");
    fclose(file);
}

// A stream whose file takes `room` bytes and then writes nothing more, as a
// full disk does (a cookie's -1 would count as written).
ssize_t WriteIntoRoom(void* cookie, const char*, size_t size) {
    // The cookie is the caller's own counter, so the room left carries over from one write to the
    // next.
    size_t& room = *static_cast<size_t*>(cookie);
    if (size > room) {
        errno = ENOSPC;
        return 0;
    }
    room -= size;
    return static_cast<ssize_t>(size);
}

// A refused write names the byte it was to start at; a buffered stream only
// finds out at the flush.
TEST(PackageWriter, ARefusedWriteSaysWhere) {
    // The rooms are the places where the parts begin: the header fills 0 to 39, the descriptor 40
    // to 51, and the data byte is at 52. With room 40 the header fits and the descriptor is
    // refused.
    struct Row {
        const char* name;
        size_t room;
        bool buffered;
        const char* error;
    } rows[] = {
        {"header", 0, false, "write failed at byte 0"},
        {"descriptor", 40, false, "write failed at byte 40"},
        {"data", 52, false, "write failed at byte 52"},
        {"flush", 0, true, "flush failed"},
    };
    for (const Row& row : rows) {
        // A copy, because WriteIntoRoom counts it down. It must outlive the stream, whose fclose
        // may still write through it.
        size_t room = row.room;
        FILE* out = fopencookie(&room, "w", {nullptr, WriteIntoRoom, nullptr, nullptr});
        ASSERT_NE(out, nullptr);
        // Buffering has to be set before the first write. Unbuffered, a refusal reaches the call
        // that caused it; with 4096 bytes of buffer the whole 53-byte package waits until Finish.
        ASSERT_EQ(setvbuf(out, nullptr, row.buffered ? _IOFBF : _IONBF, 4096), 0);
        PackageWriter writer(out);
        const bool written = writer.WriteHeader(nullptr, 0, nullptr) &&
                             writer.AddSection(ModuleKind::Boot, 1, kByte, 1) && writer.Finish();
        EXPECT_FALSE(written) << row.name;
        EXPECT_STREQ(writer.Error(), row.error) << row.name;
        (void)fclose(out);  // the buffered stream fails its flush once more
    }
}

}  // namespace
}  // namespace inkflash::test
