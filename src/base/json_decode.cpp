#include "base/json_decode.h"

#include <limits>

namespace orvane::base {

using Json = nlohmann::json;

Expected<Json> ParseJSON(std::string_view text) {
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {
        // nlohmann's messages start with "[json.exception.<kind>.<id>] "; the rest reads well alone.
        const std::string_view what = e.what();
        if (what.starts_with("[json.exception.")) {
            if (size_t end = what.find("] "); end != std::string_view::npos)
                return Fail(std::string(what.substr(end + 2)));
        }
        return Fail(std::string(what));
    }
}

const char* JSONKindOf(const Json& v) {
    switch (v.type()) {
        case Json::value_t::object:
            return "an object";
        case Json::value_t::array:
            return "an array";
        case Json::value_t::string:
            return "a string";
        case Json::value_t::boolean:
            return "a boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return "a number";
        case Json::value_t::null:
            return "null";
        default:
            return "an unsupported value";
    }
}

Error JSONWrongType(const std::string& key, const char* want, const Json& v) {
    return Errorf("invalid value for \"%s\": expected %s, got %s", key.c_str(), want, JSONKindOf(v));
}

Expected<void> DecodeJSONField(const Json& v, const std::string& key, std::string& out) {
    if (v.is_null()) return Ok();
    if (!v.is_string()) return Fail(JSONWrongType(key, "a string", v));
    out = v.get<std::string>();
    return Ok();
}

Expected<void> DecodeJSONField(const Json& v, const std::string& key, bool& out) {
    if (v.is_null()) return Ok();
    if (!v.is_boolean()) return Fail(JSONWrongType(key, "a boolean", v));
    out = v.get<bool>();
    return Ok();
}

Expected<void> DecodeJSONField(const Json& v, const std::string& key, int64_t& out) {
    if (v.is_null()) return Ok();
    if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return Fail(
                Errorf("invalid value for \"%s\": %s does not fit a 64-bit integer", key.c_str(), v.dump().c_str()));
        out = static_cast<int64_t>(v.get<uint64_t>());
        return Ok();
    }
    if (v.is_number_integer()) {
        out = v.get<int64_t>();
        return Ok();
    }
    // The parser keeps fractions, exponents and integers beyond 64 bits as floating point.
    if (v.is_number_float())
        return Fail(Errorf("invalid value for \"%s\": expected an integer, got %s", key.c_str(), v.dump().c_str()));
    return Fail(JSONWrongType(key, "an integer", v));
}

}  // namespace orvane::base
