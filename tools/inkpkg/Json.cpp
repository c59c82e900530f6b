/*
 * Builds a tree of JSON values and prints it as indented text. A value carries a type tag, and
 * printing looks just at the field that belongs to that tag. Dump starts a recursion in which
 * DumpTo appends to one shared string, passing the depth down for the indentation, and strings and
 * keys go through JsonQuoted.
 */
#include "Json.h"

#include <cstdio>

namespace inkpkg {

Json::Json(bool value) : m_type(Type::Bool), m_bool(value) {}
Json::Json(int value) : m_type(Type::Integer), m_integer(value) {}
Json::Json(int64_t value) : m_type(Type::Integer), m_integer(value) {}
// Kept apart from the signed type so that values above INT64_MAX print as they are instead of
// turning negative.
Json::Json(uint64_t value) : m_type(Type::Unsigned), m_unsigned(value) {}
// Without this overload a string literal would pick the bool constructor, since pointer to bool is
// a built-in conversion and is preferred to building a std::string.
Json::Json(const char* value) : m_type(Type::String), m_string(value) {}
Json::Json(std::string value) : m_type(Type::String), m_string(std::move(value)) {}

Json Json::Array() {
    Json json;
    json.m_type = Type::Array;
    return json;
}

Json Json::Object() {
    Json json;
    json.m_type = Type::Object;
    return json;
}

// The type is not checked: on a value not made by Array() the item is stored but not printed. The
// returned reference lasts until the next Push, which may move the items.
Json& Json::Push(Json value) {
    m_items.push_back(std::move(value));
    return m_items.back();
}

// Does not look for an existing key, so a caller gives each key once; a second Set of the same key
// would print it twice. As with Push, the next call may invalidate the returned reference.
Json& Json::Set(const std::string& key, Json value) {
    m_members.emplace_back(key, std::move(value));
    return m_members.back().second;
}

std::string Json::Dump() const {
    std::string out;
    DumpTo(out, 0);
    return out;
}

std::string JsonQuoted(const std::string& text) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up compare as large values and reach the escape below.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c >= 0x7f) {
                    // Paths are bytes, not necessarily UTF-8: escape everything
                    // outside ASCII so the output is always valid JSON.
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

void Json::DumpTo(std::string& out, int depth) const {
    // Items sit one level deeper than the bracket that closes them: at depth 0 that is 2 and 0
    // spaces, at depth 1 it is 4 and 2. The opening bracket gets no indent because the caller has
    // already written the start of its line.
    const std::string indent(static_cast<size_t>(depth + 1) * 2, ' ');
    const std::string closing(static_cast<size_t>(depth) * 2, ' ');
    switch (m_type) {
        case Type::Null:
            out += "null";
            return;
        case Type::Bool:
            out += m_bool ? "true" : "false";
            return;
        case Type::Integer:
            out += std::to_string(m_integer);
            return;
        case Type::Unsigned:
            out += std::to_string(m_unsigned);
            return;
        case Type::String:
            out += JsonQuoted(m_string);
            return;
        case Type::Array:
            if (m_items.empty()) {
                out += "[]";
                return;
            }
            out += "[\n";
            for (size_t i = 0; i < m_items.size(); ++i) {
                out += indent;
                m_items[i].DumpTo(out, depth + 1);
                // JSON allows no comma after the last item, so that one gets a bare newline.
                out += i + 1 < m_items.size() ? ",\n" : "\n";
            }
            out += closing + "]";
            return;
        case Type::Object:
            if (m_members.empty()) {
                out += "{}";
                return;
            }
            out += "{\n";
            for (size_t i = 0; i < m_members.size(); ++i) {
                out += indent + JsonQuoted(m_members[i].first) + ": ";
                m_members[i].second.DumpTo(out, depth + 1);
                out += i + 1 < m_members.size() ? ",\n" : "\n";
            }
            out += closing + "}";
            return;
    }
}

}  // namespace inkpkg
