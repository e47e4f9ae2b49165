/*
 * Folds the result codes of one libidn2 call into three outcomes, writing `out` only on success.
 */
#include "platform/idna_lookup.hpp"

#include <idn2.h>

#include <cstdint>
#include <memory>

namespace qnet {

IdnaOutcome idnaToAscii(std::string_view name, std::string &out) {
  const std::string in(name); // NUL-terminated
  char *converted = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t *>(in.c_str()),
                                reinterpret_cast<std::uint8_t **>(&converted),
                                IDN2_NONTRANSITIONAL | IDN2_USE_STD3_ASCII_RULES);
  // Owned before the result is checked, so every return frees the library's string with its own
  // idn2_free.
  const std::unique_ptr<char, decltype(&idn2_free)> owned(converted, idn2_free);
  if (rc == IDN2_OK && converted) {
    out = converted;
    return IdnaOutcome::Converted;
  }
  // Any other code, running out of memory included, ends as Invalid.
  return rc == IDN2_DISALLOWED || rc == IDN2_UNASSIGNED ? IdnaOutcome::Disallowed
                                                        : IdnaOutcome::Invalid;
}

} // namespace qnet
