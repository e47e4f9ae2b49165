// Query parsing and encoding: encoded text holds only the allowed bytes and parses back to the
// same parameters.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char *>(data), size);
  const auto q = qnet::parseQuery(raw);
  const std::string enc = qnet::encodeQuery(q);
  for (const char c : enc) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '%' ||
                    c == '=' || c == '&';
    if (!ok) std::abort();
  }
  if (qnet::parseQuery(enc) != q) std::abort();
  for (const auto &[name, values] : q)
    for (const auto &v : values)
      if (qnet::unescapeQuery(qnet::queryEscape(v)) != v) std::abort();
  return 0;
}
