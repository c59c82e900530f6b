#include "tools/common/Json.h"
#include "tools/inkpkg/CardFolder.h"
#include "tools/inkpkg/Cli.h"
#include "tools/inkpkg/Commands.h"
#include "tools/inkpkg/Digest.h"
#include "tools/inkpkg/Findings.h"
#include "tools/inkpkg/Signing.h"

namespace inkpkg {

using tools::DumpJson;
using tools::Json;

int CheckCommand(const std::string& package, const std::string& keyFile, const std::string& cardDir,
                 const Output& output) {
    const PackageLayout layout = ReadLayout(package, &output.err);
    std::vector<Finding> findings = FindProblems(layout);
    const std::vector<SectionDigest> digests = DigestSections(layout);
    AddSignatureFindings(findings, package, keyFile);
    AddCardFolderFindings(findings, package, keyFile, cardDir);
    if (output.json) {
        Json json = tools::JsonDocument();
        json["package"] = package;
        json["clean"] = findings.empty();
        Json& list = json["findings"] = Json::array();
        for (const Finding& finding : findings) {
            Json& item = list.emplace_back(Json::object());
            item["code"] = finding.code;
            item["message"] = finding.message;
            item["position"] = finding.position;
            if (finding.notShown > 0) item["notShown"] = finding.notShown;
        }
        // Per code, every finding, shown or not.
        Json& counts = json["counts"] = Json::object();
        for (const Finding& finding : findings) {
            counts[finding.code] = counts.value(finding.code, int64_t(0)) + finding.Count();
        }
        json["sections"] = DigestsJson(digests);
        output.out << DumpJson(json) << "\n";
    } else {
        if (findings.empty()) output.out << package << ": clean\n";
        for (const Finding& finding : findings) {
            output.out << package << ": " << finding.message << "\n";
        }
        PrintDigests(output.out, digests);
    }
    return findings.empty() ? kExitOk : kExitFindings;
}

}  // namespace inkpkg
