/*
 * Writes a flat object as JSON text in one pass after sorting its members. Names and string values
 * go through the same escaping, so invalid UTF-8 in either still yields valid output.
 */
#include "base/json.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace qnet {

void appendJsonString(std::string &out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      // These three are legal in JSON but are escaped so that the text cannot form a tag or entity
      // if placed in HTML.
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          appendHexByte(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = utf8SequenceLength(s, i, &cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

std::string encodeJsonObject(JsonObject obj) {
  // The object was taken by value, so sorting does not reorder the caller's members. Equal names
  // are not merged; both are written.
  smallStableSort(obj.begin(), obj.end(),
                  [](const auto &a, const auto &b) { return a.first < b.first; });
  std::string out = "{";
  bool first = true;
  for (const auto &[name, value] : obj) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, name);
    out.push_back(':');
    if (const auto *b = std::get_if<bool>(&value)) {
      out += *b ? "true" : "false";
    } else if (const auto *n = std::get_if<std::int64_t>(&value)) {
      out += std::to_string(*n);
    } else {
      appendJsonString(out, std::get<std::string>(value));
    }
  }
  out += "}\n";
  return out;
}

} // namespace qnet
