// The JSON reply encoder: one flat object, members sorted by name, compact, a line feed after it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qnet {

using JsonValue = std::variant<bool, std::int64_t, std::string>;
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;

// Appends s as a JSON string: \" \\ \b \t \n \f \r, other controls \u00xx, < > & as \u003c
// \u003e \u0026, U+2028/U+2029 escaped, each invalid UTF-8 byte as \ufffd.
void appendJsonString(std::string &out, std::string_view s);

// The object's text with members in ascending byte order of their names, then "\n".
std::string encodeJsonObject(JsonObject obj);

} // namespace qnet
