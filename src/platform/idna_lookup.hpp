// The system's conversion of an international host name to its ASCII form (UTS #46
// non-transitional processing with the STD3 rules): libidn2 on Linux, IdnToAscii on Windows.
// url/idna.cpp builds its checks and error texts on top.
#pragma once

#include <string>
#include <string_view>

namespace qnet {

enum class IdnaOutcome {
  Converted,  // `out` holds the ASCII form
  Disallowed, // a character no host name may hold (disallowed or unassigned)
  Invalid,    // any other reason the name cannot be converted
};

// `name`: UTF-8 without NUL bytes.
IdnaOutcome idnaToAscii(std::string_view name, std::string &out);

} // namespace qnet
