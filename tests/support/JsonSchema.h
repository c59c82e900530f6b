// The tools' JSON documents against their JSON Schemas (tools/share/schemas),
// checked by Debian's python3-jsonschema through tests/support/validate-json.
#pragma once

#include <string>

namespace inkflash::test {

// "" when `document` is valid under the schema `name` ("inkpkg-list",
// "inksim-run", ...) and its "$schema" names that schema; else one line per
// error. A schema that cannot be read, or a validator that cannot run, is
// an error too: nothing passes unchecked.
std::string JsonSchemaErrors(const std::string& document, const std::string& name);

// The folder of the schemas in the source tree.
std::string SchemaFolder();

}  // namespace inkflash::test
