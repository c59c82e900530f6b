#include "tools/common/Json.h"

namespace tools {

std::string DumpJson(const Json& json) {
    return json.dump(2, ' ', false, Json::error_handler_t::replace);
}

Json JsonDocument() {
    Json json = Json::object();
    json["formatVersion"] = kJsonFormatVersion;
    return json;
}

}  // namespace tools
