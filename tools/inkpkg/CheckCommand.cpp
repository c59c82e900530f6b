#include "Cli.h"
#include "Commands.h"
#include "Findings.h"
#include "Json.h"
#include "Signing.h"

namespace inkpkg {

int CheckCommand(const std::string& package, const std::string& keyFile, const Output& output) {
    std::vector<Finding> findings = FindProblems(ReadLayout(package));
    AddSignatureFindings(findings, package, keyFile);
    if (output.json) {
        Json json = Json::Object();
        json.Set("package", package);
        json.Set("clean", findings.empty());
        Json& list = json.Set("findings", Json::Array());
        for (const Finding& finding : findings) {
            Json& item = list.Push(Json::Object());
            item.Set("code", finding.code);
            item.Set("message", finding.message);
            item.Set("position", finding.position);
        }
        output.out << json.Dump() << "\n";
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
