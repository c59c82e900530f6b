#include "tools/common/Json.h"

#include <ctime>

#include "tools/common/Version.h"

namespace tools {

std::string DumpJson(const Json& json) {
    return json.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string SchemaUri(const std::string& name) {
    return std::string("file://") + kSchemaFolder + "/" + name + ".schema.json";
}

std::string UtcTimestamp(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[sizeof "2027-01-04T09:38:31Z"];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

Json JsonDocument(const std::string& schema, const DocumentOrigin& origin) {
    Json json = Json::object();
    json["formatVersion"] = kJsonFormatVersion;
    json["$schema"] = SchemaUri(schema);
    json["tool"] = {{"name", origin.tool}, {"version", VersionNumber()}, {"commit", BuildCommit()}};
    json["startedAt"] = origin.startedAt;
    return json;
}

}  // namespace tools
