// JSON form of the settings record: the settings file, the HTTP API and the
// "config_updated" event all use it. Keys are written in the record's field order.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "config/config.h"

namespace orvane::config {

// Encodes every field under its snake_case key, in field order; lists are always arrays.
nlohmann::ordered_json EncodeJSON(const Config& config);

// Decodes a JSON object over the given record: keys missing from the object and
// keys set to null keep the record's values (a null list becomes empty), unknown
// keys are ignored. The settings file decodes over Default(); a request body that
// replaces the whole record decodes over Config{}. A value of the wrong type (for an
// integer: also a fraction or a number beyond 64 bits) fails with a message naming
// the key, e.g. `invalid value for "hold_delay_ms": expected an integer, got a string`;
// a value that is not an object fails with "settings must be a JSON object, got ...".
// The result is not validated.
base::Expected<Config> DecodeJSON(const nlohmann::json& value, Config over);

// Parses bytes as one JSON document and decodes it over Default(). Syntax errors
// fail with the parser's message ("parse error at line 1, column 2: ...").
base::Expected<Config> DecodeJSON(std::string_view bytes);

}  // namespace orvane::config
