/*
 * Turns a package layout into findings about what the updater would ignore, pass over or write
 * beyond an image's room. FindProblems collects them in a fixed order: not a package, unknown
 * words and repeated kinds, placement, how the walk ended, and no section. The helpers append
 * without a limit, and Capped then shortens the list per code while keeping its order. The codes'
 * names come from a table indexed by FindingCode, whose order is checked at compile time.
 */
#include "tools/inkpkg/Findings.h"

#include <algorithm>
#include <iterator>
#include <map>

#include "tools/inkpkg/Text.h"
#include "tools/model/Placement.h"

namespace inkpkg {
namespace {

using inkflash::ModuleKindInfo;
using inkflash::PackageEnd;

std::string At(int64_t position) {
    return "at " + std::to_string(position);
}

std::string SectionName(const LayoutEntry& entry) {
    return "section " + std::to_string(entry.sectionNumber) + " (" + entry.section.kind->tag +
           ", " + At(entry.position) + ")";
}

// The tag is printed from its raw bytes, because a section at which the walk stopped has no
// section number to name it by.
std::string EndSectionName(const inkflash::PackageWalkEnd& end) {
    return "the " + Printable(end.tag, 4) + " section " + At(end.position);
}

// Reports how the walk ended, with one finding at most; a file that ends cleanly after its last
// section adds none. Each finding carries the position where the walk stopped.
void AddEndFindings(const PackageLayout& layout, std::vector<Finding>& findings) {
    const auto& end = layout.end;
    const auto add = [&](FindingCode code, const std::string& message) {
        findings.push_back({code, message, end.position});
    };
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when PackageEnd gains a value.
    switch (end.reason) {
        case PackageEnd::EndOfFile:
            // The order of the tests matters: extraSize is quoted only once the header is known to
            // be complete, and trailing bytes count only if the end lies within the file. A length
            // of 5000 with an end position of 6000 is an extension cut short.
            if (!layout.HeaderComplete()) {
                add(FindingCode::HeaderMissing,
                    "no package header: the file has " + std::to_string(layout.length) +
                        " bytes, the header " + std::to_string(inkflash::kPackageHeaderSize));
            } else if (end.position > layout.length) {
                add(FindingCode::ExtensionCutShort,
                    "the header extension (extraSize " + std::to_string(layout.header.extraSize) +
                        ") runs past the end of the file at " + std::to_string(layout.length));
            } else if (layout.TrailingBytes() > 0) {
                add(FindingCode::TrailingBytes,
                    std::to_string(layout.TrailingBytes()) + " bytes after the last section " +
                        At(end.position) + " are ignored by the updater");
            }
            return;
        case PackageEnd::NegativeExtraSize:
            add(FindingCode::NegativeExtraSize, "the header's extraSize is negative (" +
                                                    std::to_string(end.value) +
                                                    "): the updater reads no section");
            return;
        case PackageEnd::NegativeSize:
            add(FindingCode::NegativeSize, EndSectionName(end) + " has a negative size (" +
                                               std::to_string(end.value) +
                                               "): the updater ignores it and everything after it");
            return;
        case PackageEnd::DescriptorCutShort:
            add(FindingCode::SectionCutShort, EndSectionName(end) +
                                                  " is cut short inside its version or size: the "
                                                  "file ends at " +
                                                  std::to_string(layout.length));
            return;
        case PackageEnd::DataCutShort:
            // The position is where the section's descriptor begins, so the descriptor is taken
            // off the bytes that are left. For a section at 1000 in a file of 1500 bytes, the
            // message gives 500 minus kSectionDescriptorSize.
            add(FindingCode::SectionCutShort,
                EndSectionName(end) + " is cut short: size " + std::to_string(end.value) +
                    " but only " +
                    std::to_string(layout.length - end.position -
                                   inkflash::kSectionDescriptorSize) +
                    " bytes follow; the updater ignores it and everything after it");
            return;
        case PackageEnd::PositionTooLarge:
            add(FindingCode::PositionTooLarge,
                "what begins " + At(end.position) +
                    " reaches past 2 GiB, where package offsets end; "
                    "the updater reads nothing from there on");
            return;
        case PackageEnd::SeekFailed:
        case PackageEnd::LengthUnknown:
            add(FindingCode::SeekFailed, std::string("the package cannot be walked past ") +
                                             At(end.position) + ": " +
                                             inkflash::PackageEndName(end.reason));
            return;
    }
}

void AddWordAndRepeatFindings(const PackageLayout& layout, std::vector<Finding>& findings) {
    // The first section seen of each kind, indexed by the kind's enum value, which must therefore
    // stay below kModuleKindCount.
    const LayoutEntry* first[inkflash::kModuleKindCount] = {};
    for (const LayoutEntry& entry : layout.entries) {
        if (!entry.isSection) {
            findings.push_back({FindingCode::UnknownWord,
                                "the word " + HexBytes(entry.bytes, 4) + " (\"" +
                                    Printable(entry.bytes, 4) + "\") " + At(entry.position) +
                                    " matches no tag; the updater passes over it",
                                entry.position});
            continue;
        }
        // A reference to the array slot, so that the assignment below records the section for
        // later entries.
        const LayoutEntry*& earlier = first[static_cast<int>(entry.section.kind->kind)];
        if (earlier == nullptr) {
            earlier = &entry;
            continue;
        }
        // The section taken is looked up instead of assumed to be the first or the last. Taken
        // must find one for any kind that has a section, as the result is used without a null
        // test. Three sections of one kind give two findings, both compared with the first.
        const LayoutEntry* taken = layout.Taken(*entry.section.kind);
        findings.push_back({FindingCode::RepeatedKind,
                            SectionName(entry) + " repeats " + SectionName(*earlier) +
                                "; the updater takes only section " +
                                std::to_string(taken->sectionNumber),
                            entry.position});
    }
}

// "run into the hard info place and the boot place and past the end of the eMMC"
std::string WhereItRuns(const Reach& reach) {
    std::string text;
    // The first place always gets "run into", even when it is also the last. Three places A, B and
    // C read "run into A, B and C". With no place and only the end passed, the text starts with
    // "run" instead of " and".
    for (size_t i = 0; i < reach.places.size(); ++i) {
        text += i == 0 ? "run into " : i + 1 == reach.places.size() ? " and " : ", ";
        text += PlaceName(*reach.places[i]);
    }
    if (reach.pastTheEnd)
        text += std::string(text.empty() ? "run" : " and") + " past the end of the eMMC";
    return text;
}

// Only the section the updater takes is measured; repeats of a kind are never written, so their
// size does not matter here.
void AddPlacementFindings(const PackageLayout& layout, std::vector<Finding>& findings) {
    for (const ModuleKindInfo& kind : inkflash::kModuleKinds) {
        const LayoutEntry* entry = layout.Taken(kind);
        if (entry == nullptr) continue;
        const Reach reach = ReachOf(kind, entry->section.size);
        const std::string image = std::string("the ") + kind.label + " image of " +
                                  SectionName(*entry) + " has " +
                                  std::to_string(entry->section.size) + " bytes";
        // The two tests are independent, so one image can give both findings.
        if (reach.bytesOver > 0) {
            findings.push_back({FindingCode::OverRoom,
                                image + ", " + std::to_string(reach.bytesOver) +
                                    " more than its room of " + std::to_string(RoomBytes(kind)) +
                                    ": it would " + WhereItRuns(reach),
                                entry->position});
        }
        if (reach.coversVersionRecord) {
            findings.push_back({FindingCode::CoversVersionRecord,
                                image + ": it covers the version record's sector (" +
                                    std::to_string(inkflash::kVersionRecordSectorFromEnd) +
                                    " sectors before the end)",
                                entry->position});
        }
    }
}

// Unknown words and repeats have plain wording; other codes use their table name. For OverRoom, a
// count of 1 gives "finding over-room" and 3 gives "findings over-room".
std::string Named(FindingCode code, int64_t count) {
    const std::string s = count == 1 ? "" : "s";
    if (code == FindingCode::UnknownWord) return "unknown word" + s;
    if (code == FindingCode::RepeatedKind) return "repeated section" + s;
    return "finding" + s + " " + FindingName(code);
}

// The summary has no single place in the file, hence position -1; the number it stands for is kept
// in the last field.
Finding More(FindingCode code, int64_t count) {
    return {code, "\u2026 and " + Grouped(count) + " more " + Named(code, count), -1, count};
}

// At most kShownPerCode findings of each code, then one that counts the rest.
std::vector<Finding> Capped(const std::vector<Finding>& findings, int64_t wordsNotKept) {
    std::vector<Finding> capped;
    std::map<FindingCode, int64_t> seen;
    // Starts with the unknown words that the layout counted but did not keep, so they join those
    // dropped here. With 10 not kept and 2 over the limit, the summary counts 12.
    std::map<FindingCode, int64_t> more{{FindingCode::UnknownWord, wordsNotKept}};
    for (const Finding& finding : findings) {
        // The count goes up before the comparison, so exactly kShownPerCode findings pass. If the
        // limit were 3, five findings of a code would show three and leave 2 for the summary.
        if (size_t(++seen[finding.code]) <= kShownPerCode) {
            capped.push_back(finding);
        } else {
            ++more[finding.code];
        }
    }
    for (const auto& entry : more) {
        // A plain name, not a structured binding: C++17 lambdas cannot capture those.
        const auto& code = entry.first;
        const auto count = entry.second;
        if (count == 0) continue;
        // Right after the last shown finding of its code.
        auto last = std::find_if(capped.rbegin(), capped.rend(),
                                 [&](const Finding& f) { return f.code == code; });
        // base() of a reverse iterator points just past the element it found, which is where
        // insert has to put the summary. The search runs anew for each code because an insert can
        // invalidate iterators.
        capped.insert(last.base(), More(code, count));
    }
    return capped;
}

// One row of the table that gives each code its printed name.
struct FindingRow {
    FindingCode code;
    const char* name;
};

// In the order of FindingCode.
constexpr FindingRow kFindingRows[] = {
    {FindingCode::HeaderMissing, "header-missing"},
    {FindingCode::ExtensionCutShort, "extension-cut-short"},
    {FindingCode::NegativeExtraSize, "negative-extra-size"},
    {FindingCode::NegativeSize, "negative-size"},
    {FindingCode::SectionCutShort, "section-cut-short"},
    {FindingCode::PositionTooLarge, "position-too-large"},
    {FindingCode::SeekFailed, "seek-failed"},
    {FindingCode::UnknownWord, "unknown-word"},
    {FindingCode::TrailingBytes, "trailing-bytes"},
    {FindingCode::RepeatedKind, "repeated-kind"},
    {FindingCode::OverRoom, "over-room"},
    {FindingCode::CoversVersionRecord, "covers-version-record"},
    {FindingCode::NotAPackage, "not-a-package"},
    {FindingCode::NoSection, "no-section"},
    {FindingCode::Unsigned, "unsigned"},
    {FindingCode::BadSignature, "bad-signature"},
    {FindingCode::BadBlockList, "bad-block-list"},
    {FindingCode::WaveformSkipped, "waveform-skipped"},
    {FindingCode::WaveformNotRun, "waveform-not-run"},
};

// Checks that row i holds the code with value i, and that the table ends at WaveformNotRun. A code
// inserted in the middle of the enum without its row breaks the build; one added at the end must
// replace WaveformNotRun in the last line, so that its row is required too.
constexpr bool FindingRowsInOrder() {
    for (size_t i = 0; i < std::size(kFindingRows); ++i) {
        if (static_cast<size_t>(kFindingRows[i].code) != i) return false;
    }
    return static_cast<size_t>(FindingCode::WaveformNotRun) + 1 == std::size(kFindingRows);
}
static_assert(FindingRowsInOrder(), "FindingName indexes the table by code");

}  // namespace

// Works for any enumerator because of the static_assert above; there is no range check at run
// time.
const char* FindingName(FindingCode code) {
    return kFindingRows[static_cast<size_t>(code)].name;
}

// Reads the codes from the table, so a caller's list follows it without a second copy to maintain.
std::vector<FindingCode> AllFindingCodes() {
    std::vector<FindingCode> codes;
    for (const FindingRow& row : kFindingRows) codes.push_back(row.code);
    return codes;
}

std::vector<Finding> FindProblems(const PackageLayout& layout) {
    std::vector<Finding> findings;
    // This does not end the search: the other checks still run and can add their own findings for
    // the same file.
    if (!layout.LooksLikePackage()) {
        findings.push_back({FindingCode::NotAPackage, NoPackageReason(), -1});
    }
    AddWordAndRepeatFindings(layout, findings);
    AddPlacementFindings(layout, findings);
    AddEndFindings(layout, findings);
    // Where the walk stopped early or found no header, that finding says it.
    if (!layout.HasSection() && layout.HeaderComplete() && !StopsEarly(layout)) {
        findings.push_back({FindingCode::NoSection,
                            "the file has no section that the updater reads: nothing would be "
                            "written",
                            -1});
    }
    // Capping comes last, when each code has all its findings; done earlier, the counts in the
    // summaries would be too low.
    return Capped(findings, layout.WordsNotKept());
}

}  // namespace inkpkg
