/*
 * Checks the JSON text that DumpJson writes and the --json output of the inkpkg tool. The first
 * two tests build values in memory and compare the dumped text exactly. The others make packages
 * and images in a temporary directory, run the tool through RunTool, and examine what it printed
 * both as raw text and as parsed Json. Schema checks go through JsonSchemaErrors, where an empty
 * string means valid, and the last test shows that this helper does report broken documents, which
 * the test before it relies on.
 */
#include "tools/common/Json.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>

#include "tests/support/JsonSchema.h"
#include "tests/support/Minisign.h"
#include "tests/support/Process.h"
#include "tests/tools/ToolTestSupport.h"
#include "tools/common/Version.h"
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
    // Written as a subtraction because 2147483648 does not fit a 32-bit int, so negating that
    // literal would give a wider type. This way the smallest int itself is stored.
    json["z"] = -2147483647 - 1;
    // The largest 64-bit unsigned value, 2^64 - 1. It would come out as -1 if it passed through a
    // signed 64-bit integer on the way.
    json["a"] = uint64_t(18446744073709551615u);
    json["none"] = nullptr;
    json["flag"] = false;
    // The reference is used only until the next key is added to json. An object that keeps
    // insertion order may move its values as it grows, so finish with list before adding "empty".
    Json& list = json["list"] = Json::array();
    list.push_back(1);
    // emplace_back returns the new element, so the key goes into the object now inside the list
    // and not into a copy.
    list.emplace_back(Json::object())["k"] = "v";
    list.push_back(Json::array());
    json["empty"] = Json::object();
    // Keys stay in the order they were added, not sorted: "z" comes before "a". Nesting indents by
    // two spaces, while an empty array or object stays on one line as [] or {}.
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
    // The literal is split because a hex escape takes every hex digit that follows. Joined up, the
    // "c" of "cran" would be read as part of \xa9.
    const std::string image = dir /
                              "\xc3\xa9"
                              "cran.img";
    inkflash::test::MakeSparseFile(image, uint64_t(64) << 20);
    inkflash::test::WriteFile(dir / "boot.img", "boot");
    ASSERT_EQ(
        inkflash::test::RunTool({"create", "-o", package, "--boot", dir / "boot.img:1"}).status,
        inkpkg::kExitOk);
    // The plan command names two files, so it has a row for each key.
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
        // The first key is the first one printed only because Json keeps insertion order when
        // parsing too.
        EXPECT_EQ(json.begin().key(), "formatVersion") << row.args[0];
        EXPECT_EQ(json.at("formatVersion"), 1) << row.args[0];
    }
}

// Every JSON document of inkpkg, in each of its forms, is valid under the
// schema its "$schema" names, and says which inkpkg wrote it and when it began.
TEST(JsonOutput, IsValidUnderItsSchemaAndSaysWhoWroteItAndWhen) {
    using inkflash::test::RunTool;
    inkflash::test::TempDir dir;
    const std::string package = dir / "update.img";
    const std::string image = dir / "emmc.img";
    inkflash::test::MakeSparseFile(image, uint64_t(64) << 20);
    inkflash::test::WriteFile(dir / "boot.img", inkflash::test::Noise(3000, 1));
    inkflash::test::WriteFile(dir / "kn.img", inkflash::test::Noise(70000, 2));
    inkflash::test::WriteFile(dir / "header.bin", std::string(36, 'h'));
    ASSERT_EQ(RunTool({"create", "-o", package, "--boot", dir / "boot.img:1", "--kn",
                       dir / "kn.img:2", "--header", dir / "header.bin"})
                  .status,
              0);
    inkflash::test::MinisignSign(package);
    // The same bytes as the signed package, under a name that MinisignSign was never given.
    const std::string unsignedPackage = dir / "unsigned.img";
    inkflash::test::WriteFile(unsignedPackage, inkflash::test::ReadFile(package));
    const std::string cut = dir / "cut.img";
    // Keeps the first 5000 bytes, far fewer than the 73000 bytes of noise that went into the
    // package, so the commands also have to describe a truncated file.
    inkflash::test::WriteFile(cut, inkflash::test::ReadFile(package).substr(0, 5000));
    const std::string headerOnly = dir / "header-only.img";
    inkflash::test::WriteFile(headerOnly, std::string(40, '\0'));
    const std::string key = inkflash::test::DemoPublicKey("demo");
    // The rows run in order and share one directory, so files written by one row are there for the
    // later ones. Keep the blocks row between the two plain verify rows of the signed package, or
    // they no longer cover both cases.
    struct Row {
        std::vector<std::string> args;
        const char* schema;
    } rows[] = {
        {{"list", "--json", package}, "inkpkg-list"},
        {{"list", "--json", cut}, "inkpkg-list"},
        {{"check", "--json", package}, "inkpkg-check"},
        {{"check", "--json", package, "--key", key}, "inkpkg-check"},
        {{"check", "--json", unsignedPackage, "--key", key}, "inkpkg-check"},
        {{"check", "--json", headerOnly}, "inkpkg-check"},
        {{"info", "--json", image}, "inkpkg-info"},
        {{"plan", "--json", package, image}, "inkpkg-plan"},
        {{"plan", "--json", "--factory", package, image}, "inkpkg-plan"},
        {{"plan", "--json", "--refuse-downgrade", package, image}, "inkpkg-plan"},
        {{"plan", "--json", cut, image}, "inkpkg-plan"},
        {{"verify", "--json", package, "-p", key}, "inkpkg-verify"},
        {{"verify", "--json", unsignedPackage, "-p", key}, "inkpkg-verify"},
        {{"create", "--json", "-o", dir / "again.img", "--kn", dir / "kn.img:3"}, "inkpkg-create"},
        {{"blocks", "--json", package}, "inkpkg-blocks"},
        // Now with PKG.blocks beside it.
        {{"verify", "--json", package, "-p", key}, "inkpkg-verify"},
        {{"extract", "--json", package, "kn", "-o", dir / "kn.out"}, "inkpkg-extract"},
        {{"extract", "--json", package, "--all", dir / "all"}, "inkpkg-extract"},
        {{"extract", "--json", cut, "--all", dir / "cut"}, "inkpkg-extract"},
    };
    std::set<std::string> used;
    for (const Row& row : rows) {
        const std::string command = inkflash::host::CommandLine(row.args);
        // The clock is read on both sides of the run, so startedAt has to fall between the two
        // readings. All three may show the same second, which is why the comparisons below allow
        // equality.
        const std::string before = tools::UtcTimestamp(std::chrono::system_clock::now());
        const inkflash::test::ToolResult result = RunTool(row.args);
        const std::string after = tools::UtcTimestamp(std::chrono::system_clock::now());
        // Status 1 is accepted because some rows pass damaged or unsigned packages, and the
        // document must be valid for those too. Anything higher ends the test before the output is
        // parsed.
        ASSERT_LE(result.status, 1) << command << ": " << result.err;
        EXPECT_EQ(inkflash::test::JsonSchemaErrors(result.out, row.schema), "") << command << ":\n"
                                                                                << result.out;
        const Json json = Json::parse(result.out);
        EXPECT_EQ(json.at("tool").at("name"), "inkpkg") << command;
        EXPECT_EQ(json.at("tool").at("version"), tools::VersionNumber()) << command;
        EXPECT_EQ(json.at("tool").at("commit"), tools::BuildCommit()) << command;
        // The same form, to the second: they compare as text.
        const std::string startedAt = json.at("startedAt");
        EXPECT_LE(before, startedAt) << command;
        EXPECT_LE(startedAt, after) << command;
        used.insert(row.schema);
    }
    // Every inkpkg schema is held to some document.
    std::set<std::string> schemas;
    DIR* folder = opendir(inkflash::test::SchemaFolder().c_str());
    ASSERT_NE(folder, nullptr);
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        const std::string suffix = ".schema.json";
        // rfind with position 0 matches only at the start of the name, so this skips "." and ".."
        // along with schemas of other tools.
        if (name.rfind("inkpkg-", 0) != 0) continue;
        // Takes the 12 characters of the suffix off the end: "inkpkg-list.schema.json" has 23,
        // which leaves the 11 of "inkpkg-list", the form used in the rows.
        schemas.insert(name.substr(0, name.size() - suffix.size()));
    }
    closedir(folder);
    // Equality works both ways, so a new inkpkg schema file fails here until a row above produces
    // a document for it.
    EXPECT_EQ(used, schemas);
}

// A document that breaks its schema is caught: the validator sees something.
TEST(JsonSchemaErrors, FindsWhatBreaksASchema) {
    inkflash::test::TempDir dir;
    const std::string package = dir / "update.img";
    inkflash::test::WriteFile(dir / "boot.img", "boot");
    ASSERT_EQ(
        inkflash::test::RunTool({"create", "-o", package, "--boot", dir / "boot.img:1"}).status, 0);
    const std::string good = inkflash::test::RunTool({"list", "--json", package}).out;
    // The untouched document must pass first. Otherwise an error found below might not come from
    // the change the row made.
    ASSERT_EQ(inkflash::test::JsonSchemaErrors(good, "inkpkg-list"), "");
    Json json = Json::parse(good);
    // Each row makes one change to a valid document and gives a fragment expected in the
    // validator's message. The fragments depend on that wording, and they show that the error is
    // about the spoilt part and not something else.
    struct Row {
        const char* name;
        std::function<void(Json&)> spoil;
        const char* error;
    } rows[] = {
        {"a version as text", [](Json& j) { j["entries"][0]["version"] = "1"; }, "entries/0"},
        {"a key too many", [](Json& j) { j["extra"] = 1; }, "Additional properties"},
        {"no startedAt", [](Json& j) { j.erase("startedAt"); }, "'startedAt' is a required"},
        {"a local time", [](Json& j) { j["startedAt"] = "2027-01-04T09:38:31+01:00"; },
         "does not match"},
        {"another schema", [](Json& j) { j["$schema"] = tools::SchemaUri("inkpkg-check"); },
         "$schema"},
    };
    for (const Row& row : rows) {
        // A fresh copy for each row, so the changes do not add up and one row's error cannot
        // satisfy the next.
        Json spoilt = json;
        row.spoil(spoilt);
        EXPECT_NE(inkflash::test::JsonSchemaErrors(tools::DumpJson(spoilt), "inkpkg-list")
                      .find(row.error),
                  std::string::npos)
            << row.name;
    }
    // An unknown schema name must give an error. If it gave an empty string, a mistyped name in a
    // test would look like a valid document.
    EXPECT_NE(inkflash::test::JsonSchemaErrors(good, "inkpkg-no-such"), "");
}

}  // namespace
