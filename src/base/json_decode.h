// Strict decoding of single JSON values into record fields, shared by the settings
// and history files: null leaves the field as it is, a value of the wrong type is an
// error naming the key, and integers must be whole numbers that fit 64 bits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace orvane::base {

// Parses one JSON value from text; the error is the parser's message (an empty
// text included), such as "parse error at line 1, column 1: ...".
Expected<nlohmann::json> ParseJSON(std::string_view text);

// "a string", "a number", "null", ... for error messages.
const char* JSONKindOf(const nlohmann::json& v);
// "invalid value for "<key>": expected <want>, got <kind>".
Error JSONWrongType(const std::string& key, const char* want, const nlohmann::json& v);

Expected<void> DecodeJSONField(const nlohmann::json& v, const std::string& key, std::string& out);
Expected<void> DecodeJSONField(const nlohmann::json& v, const std::string& key, bool& out);
Expected<void> DecodeJSONField(const nlohmann::json& v, const std::string& key, int64_t& out);

}  // namespace orvane::base
