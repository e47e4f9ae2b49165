// Query strings: parsed into parameters by name, and written back.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qnet {

// Parameters by name (byte order); each name keeps its values in the order they came.
using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// Splits at "&", skips empty pieces, pieces with ";" and pieces with a malformed escape; cuts
// each at its first "="; "+" reads as a blank and %XX as its byte.
QueryValues parseQuery(std::string_view raw);

// First value of `name`, empty when absent.
std::string firstValue(const QueryValues &q, std::string_view name);

// Writes the parameters back as name=value pairs joined by "&", names in byte order.
std::string encodeQuery(const QueryValues &q);

} // namespace qnet
