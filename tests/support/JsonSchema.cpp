/*
 * Hands the document to the validate-json script as a file in a temporary folder and turns the
 * outcome into text.
 */
#include "tests/support/JsonSchema.h"

#include "tests/support/Files.h"
#include "tests/support/Process.h"

namespace inkflash::test {

std::string SchemaFolder() {
    return std::string(INKFLASH_SOURCE_DIR) + "/tools/share/schemas";
}

std::string JsonSchemaErrors(const std::string& document, const std::string& name) {
    const std::string folder = TempFolder("json-schema");
    const std::string path = folder + "/document.json";
    WriteFile(path, document);
    const ProcessResult result =
        RunProcess({std::string(INKFLASH_SOURCE_DIR) + "/tests/support/validate-json",
                    SchemaFolder(), name, path});
    // The output is already in `result`, so the folder can go.
    RemoveTree(folder);
    if (result.Succeeded()) return "";
    const std::string errors = result.out + result.err;
    // A validator that fails silently must not yield "", which means valid.
    return errors.empty() ? "validate-json: " + result.Describe() : errors;
}

}  // namespace inkflash::test
