// Path cleaning is a fixed point, the quick cleanliness test agrees with it, and escaping a path
// decodes back to it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view p(reinterpret_cast<const char *>(data), size);
  const std::string c = qnet::cleanPath(p);
  if (c.empty() || c.front() != '/') std::abort();
  if (qnet::cleanPath(c) != c) std::abort();
  if (qnet::isCleanPath(p) != (c == p)) std::abort();
  if (c.find("//") != std::string::npos) std::abort();
  if (qnet::unescapePath(qnet::escapePath(p)) != std::string(p)) std::abort();
  if (auto d = qnet::unescapePath(p)) (void)qnet::cleanPath(*d);
  return 0;
}
