/*
 * Gathers layout findings and signature findings in one list, then prints it as JSON or as text.
 * Whether that list is empty decides both the reported verdict and the exit status.
 */
#include "Cli.h"
#include "Commands.h"
#include "Findings.h"
#include "Json.h"
#include "Signing.h"

namespace inkpkg {

using tools::DumpJson;
using tools::Json;

int CheckCommand(const std::string& package, const std::string& keyFile, const Output& output) {
    std::vector<Finding> findings = FindProblems(ReadLayout(package, &output.err));
    // Appends to the same list, so a signature problem alone is enough to fail the check.
    AddSignatureFindings(findings, package, keyFile);
    if (output.json) {
        Json json = Json::object();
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
            // Findings that share a code add up: counts of 3 and 1 give 4. value() supplies the 0
            // for a code's first finding.
            counts[finding.code] = counts.value(finding.code, int64_t(0)) + finding.Count();
        }
        output.out << DumpJson(json) << "\n";
    } else if (findings.empty()) {
        output.out << package << ": clean\n";
    } else {
        for (const Finding& finding : findings) {
            output.out << package << ": " << finding.message << "\n";
        }
    }
    return findings.empty() ? kExitOk : kExitFindings;
}

}  // namespace inkpkg
