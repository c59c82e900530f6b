// Device files for the storage tests. They live in the device sandbox only:
// every helper refuses to run where /dev is the host's.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/ModuleKinds.h"
#include "fault/FaultInjector.h"
#include "tests/common/TestTranscript.h"
#include "tests/support/Sandbox.h"

namespace inkflash::test {

using Bytes = std::vector<unsigned char>;

using inkflash::test::RequireSandbox;

// A zero-filled sparse device file of `bytes` bytes at a fixed device path.
inline void MakeDevice(const char* path, uint64_t bytes) {
    RequireSandbox();
    const int fd = open(path, O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
    close(fd);
}

inline void RemoveDevice(const char* path) {
    RequireSandbox();
    unlink(path);
}

// The device's medium itself, below the fault injector's rules and records:
// what a test lays out before the writer runs and reads after it.
inline void WriteDevice(const char* path, uint64_t position, const Bytes& bytes) {
    RequireSandbox();
    ASSERT_TRUE(fault::WriteMedium(path, static_cast<int64_t>(position),
                                   std::string(bytes.begin(), bytes.end())))
        << path;
}

inline Bytes ReadDevice(const char* path, uint64_t position, size_t count) {
    RequireSandbox();
    const std::string bytes =
        fault::ReadMedium(path, static_cast<int64_t>(position), static_cast<int64_t>(count));
    EXPECT_EQ(bytes.size(), count) << path;
    Bytes read(bytes.begin(), bytes.end());
    read.resize(count, 0);
    return read;
}

inline std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string Format(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

inline uint64_t SectorPosition(uint64_t sectorCount, uint64_t sectorsFromEnd) {
    return PlaceFromEnd(sectorCount, sectorsFromEnd * kSectorSize);
}

// Sector counts of the cases: a 64 MiB board, places above 2 GiB, and a device
// past 4 GiB served at its true end.
constexpr uint32_t kSmallBoard = 131072;
constexpr uint32_t kAbove2GiB = 7634944;
constexpr uint32_t kAbove4GiB = 10000000;

// Each test gets a fresh whole-device file of the row's size, the fault
// injector watching the device paths, and its console captured on request.
class DeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        RequireSandbox();
        Rewatch();
    }
    // No rules, nothing recorded, both device paths watched.
    static void Rewatch() {
        fault::Reset();
        fault::Watch(kWholeEmmc);
        fault::Watch(kFileSystemPartition);
    }
    void TearDown() override { fault::Reset(); }

    std::vector<fault::Operation> Ops(const char* path, fault::Op op) {
        return fault::Operations(path, op);
    }
};

}  // namespace inkflash::test
