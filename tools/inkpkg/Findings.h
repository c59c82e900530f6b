// What `inkpkg check` finds wrong with a package: each finding names what it
// is about and why it matters on the device.
#pragma once

#include <string>
#include <vector>

#include "tools/model/PackageLayout.h"

namespace inkpkg {

// The findings' stable codes, for scripts, in the order of the manual
// page's FINDINGS section (man_page_test holds the page to this list).
enum class FindingCode {
    HeaderMissing,
    ExtensionCutShort,
    NegativeExtraSize,
    NegativeSize,
    SectionCutShort,
    PositionTooLarge,
    SeekFailed,
    UnknownWord,
    TrailingBytes,
    RepeatedKind,
    OverRoom,
    CoversVersionRecord,
    NotAPackage,
    NoSection,
    // With --key:
    Unsigned,
    BadSignature,
    BadBlockList,
    // With --key and --card:
    WaveformSkipped,
    WaveformNotRun,
};

// The code's text: "header-missing" for HeaderMissing.
const char* FindingName(FindingCode code);

// Every code, in the order above.
std::vector<FindingCode> AllFindingCodes();

struct Finding {
    FindingCode code;
    std::string message;
    int64_t position = -1;  // in the package, where it applies; -1: none
    // Not 0: this finding only counts so many more of its code, not shown.
    int64_t notShown = 0;

    int64_t Count() const { return notShown > 0 ? notShown : 1; }
};

// Findings of one code beyond this many are told as one "… and N more".
constexpr size_t kShownPerCode = 10;

// "not-a-package" first, when the file does not look like one.
std::vector<Finding> FindProblems(const PackageLayout& layout);

}  // namespace inkpkg
