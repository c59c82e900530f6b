// The update package format, read side: the section walker that the updater's
// reader and the host tools share, so that both see the same sections.
//
// Layout (all integers 32-bit, signed, little-endian): 36 uninterpreted bytes,
// extraSize, extraSize bytes of extension, then sections {tag[4], version,
// size, size bytes of data} one after another up to the end of the file.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/LittleEndian.h"
#include "common/ModuleKinds.h"

namespace inkflash {

// Offsets are kept as signed 32-bit values: nothing at or past this is addressable.
constexpr int64_t kMaxPackagePosition = INT32_MAX;

struct PackageHeader {
    unsigned char bytes[kPackageHeaderSize];  // as read; bytes not delivered are 0
    int32_t extraSize;
};

struct PackageSection {
    unsigned char tag[4];        // the 4 bytes as stored
    const ModuleKindInfo* kind;  // the kind the tag selects; never nullptr here
    int32_t version;
    int32_t size;
    int64_t tagPosition;   // file position of the tag
    int64_t dataPosition;  // file position of the first data byte (tagPosition + 12)
};

// Why indexing stopped. Only EndOfFile is a sound end.
enum class PackageEnd {
    EndOfFile,           // fewer than 4 bytes left where a tag would begin (or a header cut short)
    LengthUnknown,       // the stream's length cannot be found without reading it
    NegativeExtraSize,   // header: extraSize < 0
    NegativeSize,        // section: size < 0
    DescriptorCutShort,  // section: the file ends inside version or size
    DataCutShort,        // section: size reaches past the end of the file
    PositionTooLarge,    // a position that a signed 32-bit offset cannot hold
    SeekFailed,          // the seek over the extension or a section's data failed
};

struct PackageWalkEnd {
    PackageEnd reason;
    int64_t position;      // where the word, section or extension that ended it begins
    int64_t fileLength;    // -1 when unknown
    unsigned char tag[4];  // section reasons: the section's tag; else zero
    int32_t value;         // NegativeExtraSize: extraSize; section reasons: size; else 0
};

// Stable lower-case name of a reason, for tools ("end of file", "negative size", ...).
const char* PackageEndName(PackageEnd reason);

// True when the reader stops before the end of the file and says "bad
// package: ..., index stops here": every reason but a plain end of file, and
// an extension that runs past the end.
bool IndexStopsEarly(const PackageWalkEnd& end);

// Receives the events of one walk, in file order.
class PackageVisitor {
  public:
    virtual ~PackageVisitor() = default;
    // Once, after the 40 header bytes were read (also when they were cut short).
    virtual void OnHeader(const PackageHeader& /*header*/) {}
    // A section whose descriptor and data lie wholly inside the file. Repeats of
    // a kind are reported each time.
    virtual void OnSection(const PackageSection& /*section*/) {}
    // A 4-byte word that matches no tag, passed over.
    virtual void OnWordPassedOver(const unsigned char /*word*/[4], int64_t /*position*/) {}
    // `count` such words one after another, the first at `position`: by
    // default one OnWordPassedOver each, in order.
    virtual void OnWordsPassedOver(const unsigned char* words, size_t count, int64_t position) {
        for (size_t i = 0; i < count; ++i) {
            OnWordPassedOver(words + 4 * i, position + static_cast<int64_t>(4 * i));
        }
    }
    // Exactly once, last.
    virtual void OnEnd(const PackageWalkEnd& /*end*/) {}
};

// Walks the package whose first byte is at the stream's current position
// (normally a freshly opened file). Reads exactly the 40 header bytes, 12 bytes
// per section and 4 per passed-over word (plus the last, short attempt at the
// end); the extension and all data are skipped by relative seeks. After a word
// that is no tag, a file is read ahead in 64 KiB blocks. The file's
// length comes from fstat, or for other streams from a seek to the end and
// back. Always ends; returns the reason it ended.
PackageEnd WalkPackage(FILE* stream, PackageVisitor& visitor);

}  // namespace inkflash
