/*
 * Checks one package and prints what it finds, as text or JSON. The layout is read once, and both
 * the findings and the section digests are made from it. The signature and card checks then append
 * to the same findings vector, so all of them must run before anything is printed. That vector
 * alone decides the "clean" member and the exit code.
 */
#include "tools/common/Json.h"
#include "tools/inkpkg/CardFolder.h"
#include "tools/inkpkg/Cli.h"
#include "tools/inkpkg/Commands.h"
#include "tools/inkpkg/Digest.h"
#include "tools/inkpkg/Findings.h"
#include "tools/inkpkg/InputFile.h"
#include "tools/inkpkg/Signing.h"

namespace inkpkg {

using tools::DumpJson;
using tools::Json;

int CheckCommand(const std::string& given, const std::string& keyFile, const std::string& cardDir,
                 const Output& output) {
    // Path() is what gets read; Name() is what the output shows and what the signature and card
    // checks build on.
    const InputFile input(given, output);
    const std::string& package = input.Name();
    const PackageLayout layout = ReadLayout(input.Path(), &output.err, package);
    std::vector<Finding> findings = FindProblems(layout);
    const std::vector<SectionDigest> digests = DigestSections(layout);
    const std::vector<SignatureSeen> signatures = AddSignatureFindings(findings, package, keyFile);
    // An empty card folder adds nothing, so the call needs no test here.
    AddCardFolderFindings(findings, package, keyFile, cardDir);
    if (output.json) {
        Json json = JsonDocument("check", output);
        json["package"] = package;
        json["clean"] = findings.empty();
        // This reference into json is used up before the next member is added, so it need not
        // survive an insertion.
        Json& list = json["findings"] = Json::array();
        for (const Finding& finding : findings) {
            Json& item = list.emplace_back(Json::object());
            item["code"] = FindingName(finding.code);
            item["message"] = finding.message;
            item["position"] = finding.position;
            if (finding.notShown > 0) item["notShown"] = finding.notShown;
        }
        // Per code, every finding, shown or not.
        Json& counts = json["counts"] = Json::object();
        for (const Finding& finding : findings) {
            const char* code = FindingName(finding.code);
            // Sums per code: two findings of one code with counts 1 and 4 give 5. The int64_t
            // default also fixes the type that value() returns.
            counts[code] = counts.value(code, int64_t(0)) + finding.Count();
        }
        json["sections"] = DigestsJson(digests);
        Json& seen = json["signatures"] = Json::array();
        for (const SignatureSeen& signature : signatures) {
            Json item = {{"file", signature.file},
                         {"signature", signature.signature},
                         {"valid", signature.valid}};
            item["keyId"] = signature.keyId.empty() ? Json() : Json(signature.keyId);
            // The comment of a signature that is not valid is given as null, so it cannot be taken
            // for a verified one.
            item["trustedComment"] = signature.valid ? Json(signature.trustedComment) : Json();
            seen.push_back(item);
        }
        output.out << DumpJson(json) << "\n";
    } else {
        if (findings.empty()) output.out << package << ": clean\n";
        for (const Finding& finding : findings) {
            output.out << package << ": " << finding.message << "\n";
        }
        for (const SignatureSeen& signature : signatures) {
            // Text shows valid signatures only, while the JSON form lists each with its "valid"
            // flag.
            if (signature.valid) output.out << signature.line << "\n";
        }
        PrintDigests(output.out, digests);
    }
    return findings.empty() ? kExitOk : kExitFindings;
}

}  // namespace inkpkg
