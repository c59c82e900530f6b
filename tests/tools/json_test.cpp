#include "Json.h"

#include <gtest/gtest.h>

namespace {

using inkpkg::Json;

TEST(JsonQuoted, EscapesWhatJsonDoesNotAllowRaw) {
    struct Row {
        std::string text;
        const char* quoted;
    } rows[] = {
        {"plain", R"("plain")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"\x7f\xc3\xa9", R"("\u007f\u00c3\u00a9")"},
    };
    for (const Row& row : rows) EXPECT_EQ(inkpkg::JsonQuoted(row.text), row.quoted);
}

TEST(Json, DumpsNestedValuesInInsertionOrder) {
    Json json = Json::Object();
    json.Set("z", -2147483647 - 1);
    json.Set("a", uint64_t(18446744073709551615u));
    json.Set("none", Json());
    json.Set("flag", false);
    Json& list = json.Set("list", Json::Array());
    list.Push(1);
    list.Push(Json::Object()).Set("k", "v");
    list.Push(Json::Array());
    json.Set("empty", Json::Object());
    EXPECT_EQ(json.Dump(), R"({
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

}  // namespace
