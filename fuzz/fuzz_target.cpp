// Proxy target normalisation never throws; what does not parse fails with the parser's reason; what
// parsed comes out with its scheme in lower case. (Dropping ":80" may leave a host that no longer
// parses, as in "h:80x:80", so re-parsing is not a property.)
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "passthrough/target.hpp"
#include "url/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view t(reinterpret_cast<const char *>(data), size);
  const auto out = qpass::normalizeTarget(t);
  const auto u = qnet::parseURL(t);
  if (!out) {
    if (u || out.error() != u.error()) std::abort();
    return 0;
  }
  if (!u) std::abort();
  if (!out->starts_with(u->scheme + (u->scheme.empty() ? "" : ":"))) std::abort();
  const auto again = qpass::normalizeTarget(t);
  if (!again || *again != *out) std::abort();
  return 0;
}
