// International host names in their ASCII form, as name lookups and the Host field need them:
// UTS #46 non-transitional processing with STD3 rules (ü → xn--tda). Kept to one function so
// that another platform may supply its own implementation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qnet {

// `name`: a host name without port or brackets, decoded. An ASCII name comes back unchanged and
// unchecked; any other is converted, or nothing is returned and
// `error` says why in the words of the usual IDNA errors (`idna: invalid label "ü-"`,
// `idna: disallowed rune U+2603`).
std::optional<std::string> asciiHostName(std::string_view name, std::string &error);

} // namespace qnet
