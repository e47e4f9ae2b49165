/*
 * Reads a query string into a map of names to value lists and writes such a map back. Names and
 * values are decoded on the way in and escaped on the way out, so a round trip sorts by name:
 * "b=2&a=1&b=3" comes back as "a=1&b=2&b=3".
 */
#include "url/query.hpp"

#include "url/escape.hpp"

namespace qnet {

QueryValues parseQuery(std::string_view raw) {
  QueryValues q;
  while (!raw.empty()) {
    std::string_view piece;
    const auto amp = raw.find('&');
    if (amp == std::string_view::npos) {
      piece = raw;
      raw = {};
    } else {
      piece = raw.substr(0, amp);
      raw.remove_prefix(amp + 1);
    }
    // Tested before decoding, so an escaped "%3B" is kept.
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    std::string_view name = piece;
    std::string_view value;
    // Without "=" the value stays empty; "a=b=c" gives "b=c".
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      name = piece.substr(0, eq);
      value = piece.substr(eq + 1);
    }
    auto n = unescapeQuery(name);
    if (!n) continue;
    // Decoded before the map is touched, so a bad value leaves no name without values behind.
    auto v = unescapeQuery(value);
    if (!v) continue;
    auto it = q.find(*n);
    if (it == q.end()) it = q.emplace(std::move(*n), std::vector<std::string>{}).first;
    it->second.push_back(std::move(*v));
  }
  return q;
}

std::string firstValue(const QueryValues &q, std::string_view name) {
  const auto it = q.find(name);
  if (it == q.end() || it->second.empty()) return {};
  return it->second.front();
}

std::string encodeQuery(const QueryValues &q) {
  std::string out;
  for (const auto &[name, values] : q) {
    const std::string key = queryEscape(name);
    for (const auto &v : values) {
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += queryEscape(v);
    }
  }
  return out;
}

} // namespace qnet
