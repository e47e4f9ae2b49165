// Proxy target normalisation never throws; what did not parse comes out unchanged; what parsed
// comes out with its scheme in lower case. (Dropping ":80" may leave a host that no longer parses,
// as in "h:80x:80", so re-parsing is not a property.)
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view t(reinterpret_cast<const char *>(data), size);
  std::string err;
  const std::string out = qnet::normalizeTarget(t, &err);
  if (!err.empty()) {
    if (out != t) std::abort();
    return 0;
  }
  const auto u = qnet::parseURL(t);
  if (!u) std::abort();
  if (!out.starts_with(u->scheme + (u->scheme.empty() ? "" : ":"))) std::abort();
  if (qnet::normalizeTarget(t) != out) std::abort();
  return 0;
}
