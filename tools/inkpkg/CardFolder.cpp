/*
 * Reads wfconf.ini and the files its lines name from a card folder, hashes them for a block list,
 * and judges them against a public key and a release's list. ReadCardFolder and CheckCardFolder
 * take the same path: the config, the names in it, the command line, then each named file. The
 * first throws ToolError at the first problem, the second records it in a verdict. ReleaseListOf
 * supplies the hashes that CheckFile compares with, and ReportCardFolder and AddCardFolderFindings
 * turn the verdict into output or findings. Reasons travel between the helpers as strings, where
 * "" means no problem.
 */
#include "tools/inkpkg/CardFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "common/BoardPaths.h"
#include "package/SignedFile.h"
#include "tools/inkpkg/Signing.h"
#include "tools/model/ToolError.h"
#include "update/WaveformConfig.h"
#include "update/WaveformCopy.h"

namespace inkpkg {
namespace {

using inkflash::SmallFileRead;

// Adds a slash only where one is needed: "card" and "card/" both give "card/a.bin" for "a.bin". An
// empty folder gives the bare name; it is tested first because back() on an empty string is
// undefined.
std::string PathIn(const std::string& dir, const std::string& name) {
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// "" when read; else the device's reason, after the file's path.
std::string ReadCardFile(const std::string& path, size_t limit, std::string& bytes) {
    std::string detail;
    switch (inkflash::ReadSmallFile(path, limit, bytes, detail)) {
        case SmallFileRead::Read:
            return "";
        case SmallFileRead::TooLarge:
            return "is larger than " + std::to_string(limit) + " bytes";
        // Missing replaces the detail by a fixed text and Unreadable keeps what the call left
        // there; both then share the return below the switch.
        case SmallFileRead::Missing:
            detail = "it is gone";
            break;
        case SmallFileRead::Unreadable:
            break;
    }
    return "cannot be read: " + detail;
}

// The device opens a waveform file and does not run update-wf when what it
// opened lies outside the card folder (a link that leads out of it).
std::string OutsideCardFolder(const std::string& dir, const std::string& path) {
    char folder[PATH_MAX];
    char file[PATH_MAX];
    // A file that cannot be resolved is told by its read.
    if (realpath(dir.c_str(), folder) == nullptr || realpath(path.c_str(), file) == nullptr) {
        return "";
    }
    // A prefix test: rfind from position 0 can match only at the start. The added slash keeps a
    // sibling out: for the folder /mnt/card, /mnt/card/a.bin passes and /mnt/card2/a.bin does not.
    if (std::string(file).rfind(std::string(folder) + "/", 0) == 0) return "";
    return std::string("lies outside the card folder (it leads to ") + file + ")";
}

// A waveform file as the device reads it: "" when read, else the reason.
std::string ReadWaveformFile(const std::string& dir, CardFolderFile& file) {
    // The resolved place is tested first, so a file found to lie outside is not read at all.
    const std::string problem = OutsideCardFolder(dir, file.path);
    return problem.empty() ? ReadCardFile(file.path, inkflash::kMaxWaveformFileSize, file.bytes)
                           : problem;
}

// The path goes into the message itself, so a summary that copies only the message still names the
// file.
CardFolderVerdict::File Unread(const std::string& path, const std::string& problem) {
    return {path, false, path + " " + problem};
}

// Names are looked for only in the first kWaveformConfigLimit bytes, while the hash and the
// signature check take all the bytes that were read.
std::vector<std::string> NamedFiles(const std::string& config) {
    const size_t counted = std::min(config.size(), size_t{inkflash::kWaveformConfigLimit});
    return inkflash::ConfigFileNames(config.data(), counted);
}

// "" when the device takes the values; else why it runs no tool.
std::string CommandProblem(const std::vector<std::string>& names) {
    // There are three slots and i also indexes kWaveformKeyNames, so names must hold at most three
    // entries. The pointers borrow from names, which must outlive the call below.
    const char* values[3] = {};
    for (size_t i = 0; i < names.size(); ++i) {
        if (!inkflash::StaysInCardFolder(names[i].c_str())) {
            return std::string(inkflash::kWaveformKeyNames[i]) + "=" + names[i] +
                   " names a file outside the card folder";
        }
        values[i] = names[i].c_str();
    }
    // One byte more than the limit, for the terminating zero. The text built here is dropped; only
    // whether it fits matters, and a negative result says it does not.
    char command[inkflash::kCommandLineLimit + 1];
    if (inkflash::BuildWaveformCommand(command, sizeof command, values,
                                       static_cast<int>(names.size())) < 0) {
        return "the command line would exceed " + std::to_string(inkflash::kCommandLineLimit) +
               " characters";
    }
    return "";
}

inkflash::Sha256 Sha256Of(const std::string& bytes) {
    return inkflash::Sha256Of(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// The file's signature and its place in the release, as the device checks them.
CardFolderVerdict::File CheckFile(const CardFolderFile& file, const inkflash::PublicKey& key,
                                  const ReleaseList& release) {
    const inkflash::SignedFileCheck check =
        inkflash::CheckSignedBytes(file.path, file.bytes, {key});
    // A bad signature ends the check here, so its reason is the one reported and the release's
    // list is not consulted.
    if (check.verdict != inkflash::SignatureVerdict::Good) {
        return {file.path, false, inkflash::DescribeCheck(check, file.path)};
    }
    std::string problem = inkflash::ReleaseFileProblem(release.bound, release.files, release.source,
                                                       file.name, file.path, Sha256Of(file.bytes));
    // A malformed field does not fail a file by itself. It only explains a problem already found,
    // for example when the file's entry was mistyped, and only the first such field is quoted.
    if (!problem.empty() && !release.malformed.empty()) {
        problem += " (its field wf:" + release.malformed.front() + " is not NAME=SHA256)";
    }
    if (!problem.empty()) return {file.path, false, problem};
    // An unbound release leaves out the "named by" part: the message then rests on the signature
    // alone.
    return {file.path, true,
            "good signature, key " + inkflash::KeyIdText(check.keyId) + ", trusted comment: " +
                check.trustedComment + (release.bound ? "; named by " + release.source : "")};
}

}  // namespace

std::vector<CardFolderFile> ReadCardFolder(const std::string& dir) {
    // The config always takes the first place and the named files follow in the order of its
    // lines, so the hashes made from this vector keep that order too.
    std::vector<CardFolderFile> files(1);
    files[0] = {inkflash::kWaveformConfigName, PathIn(dir, inkflash::kWaveformConfigName), ""};
    std::string problem =
        ReadCardFile(files[0].path, inkflash::kMaxSignedConfigSize, files[0].bytes);
    if (!problem.empty()) throw ToolError(files[0].path, problem);
    const std::vector<std::string> names = NamedFiles(files[0].bytes);
    problem = CommandProblem(names);
    if (!problem.empty()) throw ToolError(files[0].path, problem);
    for (const std::string& name : names) {
        // The name stays relative to the folder, as the hash list stores it; the path is used for
        // opening and for error messages.
        CardFolderFile file{name, PathIn(dir, name), ""};
        problem = ReadWaveformFile(dir, file);
        if (!problem.empty()) throw ToolError(file.path, problem);
        files.push_back(std::move(file));
    }
    return files;
}

std::vector<inkflash::CardFileHash> CardFileHashes(const std::vector<CardFolderFile>& files) {
    std::vector<inkflash::CardFileHash> hashes;
    for (const CardFolderFile& file : files) hashes.push_back({file.name, Sha256Of(file.bytes)});
    return hashes;
}

CardFolderVerdict CheckCardFolder(const std::string& dir, const inkflash::PublicKey& key,
                                  const ReleaseList& release) {
    CardFolderVerdict verdict;
    CardFolderFile config{inkflash::kWaveformConfigName, PathIn(dir, inkflash::kWaveformConfigName),
                          ""};
    // No config means nothing to run, which counts as good; files stays empty, so callers must not
    // expect an entry in every verdict.
    if (access(config.path.c_str(), F_OK) != 0) {
        verdict.good = true;
        verdict.summary = "no " + config.path + ": a keyed updater runs no waveform step";
        return verdict;
    }
    std::string problem = ReadCardFile(config.path, inkflash::kMaxSignedConfigSize, config.bytes);
    verdict.files.push_back(problem.empty() ? CheckFile(config, key, release)
                                            : Unread(config.path, problem));
    // The names are taken only from a config that passed its check. A failed one ends here, with
    // its own entry as the single one in files.
    if (!verdict.files.back().good) {
        verdict.skipped = true;
        verdict.summary = "a keyed updater skips the waveform step (wfconf.ini not used)";
        return verdict;
    }
    const std::vector<std::string> names = NamedFiles(config.bytes);
    // With no names there is no command to build: the loop does not run and the verdict ends as
    // good.
    problem = names.empty() ? "" : CommandProblem(names);
    // The loop stops at the first problem. With names a, b and c and a bad b, files holds the
    // config, a and b, and c is never opened.
    for (size_t i = 0; i < names.size() && problem.empty(); ++i) {
        CardFolderFile file{names[i], PathIn(dir, names[i]), ""};
        problem = ReadWaveformFile(dir, file);
        verdict.files.push_back(problem.empty() ? CheckFile(file, key, release)
                                                : Unread(file.path, problem));
        problem = verdict.files.back().good ? "" : verdict.files.back().message;
    }
    // Here skipped stays false as well as good, which tells "tool not run" from a config that was
    // not used.
    if (!problem.empty()) {
        verdict.summary = "a keyed updater does not run update-wf: " + problem;
        return verdict;
    }
    verdict.good = true;
    std::string given;
    for (const std::string& name : names) given += " " + name;
    verdict.summary = names.empty() ? "wfconf.ini names no files: a keyed updater runs no tool"
                                    : "a keyed updater runs update-wf with" + given;
    return verdict;
}

ReleaseList ReleaseListOf(const inkflash::BlockListCheck& list, const std::string& listPath) {
    // A check that is not good gives a default list with an empty source. AddCardFolderFindings
    // takes that empty source as the sign of a refused package.
    if (list.verdict != inkflash::BlockListCheck::Verdict::Good) return {};
    return {list.list.namesCardFiles, list.list.cardFiles, listPath, {}};
}

ReleaseList ReleaseListOf(const inkflash::SignedFileCheck& packageCheck) {
    if (packageCheck.verdict != inkflash::SignatureVerdict::Good) return {};
    inkflash::CommentCardFiles named = inkflash::CardFilesOfComment(packageCheck.trustedComment);
    return {named.named, std::move(named.files),
            "the trusted comment of " + packageCheck.signaturePath, std::move(named.malformed)};
}

namespace {

const char* StepName(const CardFolderVerdict& verdict) {
    // Tested first, because good is false for a skipped step too.
    if (verdict.skipped) return "skipped";
    return verdict.good ? "runs" : "tool not run";
}

}  // namespace

bool ReportCardFolder(const std::string& dir, const inkflash::PublicKey& key,
                      const ReleaseList& release, bool packageAccepted, std::ostream& out,
                      tools::Json* json) {
    CardFolderVerdict verdict;
    // For a refused package the verdict keeps its defaults: no files, good false, and so a false
    // return.
    if (packageAccepted) {
        verdict = CheckCardFolder(dir, key, release);
    } else {
        verdict.summary = "the package is refused: a keyed updater uses nothing of " + dir;
    }
    // With a JSON target nothing is written to out.
    if (json != nullptr) {
        tools::Json& card = (*json)["card"] = {
            {"folder", dir},
            {"valid", verdict.good},
            {"waveformStep", packageAccepted ? StepName(verdict) : "package refused"},
            {"summary", verdict.summary}};
        tools::Json& files = card["files"] = tools::Json::array();
        for (const CardFolderVerdict::File& file : verdict.files) {
            files.push_back({{"path", file.path}, {"valid", file.good}, {"reason", file.message}});
        }
        return verdict.good;
    }
    for (const CardFolderVerdict::File& file : verdict.files) {
        out << file.path << ": " << file.message << "\n";
    }
    out << dir << ": " << verdict.summary << "\n";
    return verdict.good;
}

void AddCardFolderFindings(std::vector<Finding>& findings, const std::string& package,
                           const std::string& keyFile, const std::string& dir) {
    // This comes before the key is loaded, so a check without --card needs no key file here.
    if (dir.empty()) return;
    const inkflash::PublicKey key = LoadPublicKey(keyFile, "");
    const std::string listPath = package + inkflash::kBlockListSuffix;
    struct stat st;
    // A refused package has its finding already; its card is not looked at.
    const ReleaseList release =
        lstat(listPath.c_str(), &st) == 0
            ? ReleaseListOf(inkflash::CheckBlockListFile(listPath, {key}), listPath)
            : ReleaseListOf(VerifyPackage(package, key));
    // Both ReleaseListOf forms set a source for a good check, so an empty one means that the
    // package's own check failed.
    if (release.source.empty()) return;
    const CardFolderVerdict verdict = CheckCardFolder(dir, key, release);
    if (verdict.good) return;
    if (verdict.skipped) {
        // front() is valid because skipped is set only after the config's entry was added.
        const CardFolderVerdict::File& config = verdict.files.front();
        findings.push_back(
            {FindingCode::WaveformSkipped,
             config.path + ": " + config.message + "; a keyed updater skips the waveform step",
             -1});
        return;
    }
    findings.push_back({FindingCode::WaveformNotRun, verdict.summary, -1});
}

}  // namespace inkpkg
