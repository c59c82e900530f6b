#include "tools/common/Json.h"

#include <gtest/gtest.h>

#include "tests/tools/ToolTestSupport.h"
#include "tools/inkpkg/Cli.h"

namespace {

using tools::DumpJson;
using tools::Json;

TEST(DumpJson, EscapesWhatJsonDoesNotAllowRawAndKeepsUtf8) {
    struct Row {
        std::string text;
        const char* quoted;
    } rows[] = {
        {"plain", R"("plain")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
        // A byte that is no UTF-8 character still gives valid JSON.
        {"latin\xe9.pkg", "\"latin\xef\xbf\xbd.pkg\""},
    };
    for (const Row& row : rows) EXPECT_EQ(DumpJson(Json(row.text)), row.quoted) << row.quoted;
}

TEST(DumpJson, NestedValuesInInsertionOrder) {
    Json json = Json::object();
    json["z"] = -2147483647 - 1;
    json["a"] = uint64_t(18446744073709551615u);
    json["none"] = nullptr;
    json["flag"] = false;
    Json& list = json["list"] = Json::array();
    list.push_back(1);
    list.emplace_back(Json::object())["k"] = "v";
    list.push_back(Json::array());
    json["empty"] = Json::object();
    EXPECT_EQ(DumpJson(json), R"({
  "z": -2147483648,
  "a": 18446744073709551615,
  "none": null,
  "flag": false,
  "list": [
    1,
    {
      "k": "v"
    },
    []
  ],
  "empty": {}
})");
}

// Every command's --json names a file by its own characters, whatever they
// are, and begins with the format's version.
TEST(JsonOutput, NamesANonAsciiFileByItsCharacters) {
    inkflash::test::TempDir dir;
    const std::string package = dir / "caf\xc3\xa9-\xe6\x9b\xb8.pkg";
    const std::string image = dir /
                              "\xc3\xa9"
                              "cran.img";
    inkflash::test::MakeSparseFile(image, uint64_t(64) << 20);
    inkflash::test::WriteFile(dir / "boot.img", "boot");
    ASSERT_EQ(
        inkflash::test::RunTool({"create", "-o", package, "--boot", dir / "boot.img:1"}).status,
        inkpkg::kExitOk);
    struct Row {
        std::vector<std::string> args;
        const char* key;
        std::string name;
    } rows[] = {
        {{"list", "--json", package}, "package", package},
        {{"check", "--json", package}, "package", package},
        {{"info", "--json", image}, "device", image},
        {{"plan", "--json", package, image}, "package", package},
        {{"plan", "--json", package, image}, "device", image},
    };
    for (const Row& row : rows) {
        const inkflash::test::ToolResult result = inkflash::test::RunTool(row.args);
        ASSERT_EQ(result.status, inkpkg::kExitOk) << row.args[0] << ": " << result.err;
        EXPECT_NE(result.out.find("\"" + row.name + "\""), std::string::npos) << result.out;
        const Json json = Json::parse(result.out);
        EXPECT_EQ(json.at(row.key), row.name) << row.args[0];
        EXPECT_EQ(json.begin().key(), "formatVersion") << row.args[0];
        EXPECT_EQ(json.at("formatVersion"), 1) << row.args[0];
    }
}

}  // namespace
