// International host names: a converted name is ASCII and converts to itself; a refused one
// comes with an IDNA error text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/idna.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char *>(data), size);
  const auto out = qnet::asciiHostName(name);
  if (!out) {
    if (!out.error().starts_with("idna: ")) std::abort();
    return 0;
  }
  for (const char c : *out)
    if (static_cast<unsigned char>(c) >= 0x80) std::abort();
  const auto again = qnet::asciiHostName(*out);
  if (!again || *again != *out) std::abort();
  return 0;
}
