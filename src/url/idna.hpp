// International host names in their ASCII form, as name lookups and the Host field need them:
// UTS #46 non-transitional processing with STD3 rules (ü → xn--tda). Kept to one function so
// that another platform may supply its own implementation.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qnet {

// `name`: a host name without port or brackets, decoded. An ASCII name comes back unchanged and
// unchecked; any other is converted, or fails with why in the words of the usual IDNA errors
// (`idna: invalid label "ü-"`, `idna: disallowed rune U+2603`).
Result<std::string> asciiHostName(std::string_view name);

} // namespace qnet
