// A small JSON value for the tools' --json output: built in memory, printed
// once. Objects keep their keys in insertion order so the output is stable.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace inkpkg {

class Json {
  public:
    Json() = default;  // null
    Json(bool value);
    Json(int value);
    Json(int64_t value);
    Json(uint64_t value);
    Json(const char* value);
    Json(std::string value);

    static Json Array();
    static Json Object();

    // Appends to an array.
    Json& Push(Json value);
    // Adds a key to an object.
    Json& Set(const std::string& key, Json value);

    // Two-space indented text, ending without a newline.
    std::string Dump() const;

  private:
    enum class Type { Null, Bool, Integer, Unsigned, String, Array, Object };
    void DumpTo(std::string& out, int depth) const;

    Type m_type = Type::Null;
    bool m_bool = false;
    int64_t m_integer = 0;
    uint64_t m_unsigned = 0;
    std::string m_string;
    std::vector<Json> m_items;
    std::vector<std::pair<std::string, Json>> m_members;
};

std::string JsonQuoted(const std::string& text);

}  // namespace inkpkg
