#include "platform/idna_lookup.hpp"

#include <windows.h>

#include <algorithm>
#include <string>

namespace qnet {

IdnaOutcome idnaToAscii(std::string_view name, std::string &out) {
  const int size = static_cast<int>(name.size());
  const int wide =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), size, nullptr, 0);
  if (wide <= 0) return IdnaOutcome::Invalid;
  std::wstring in(static_cast<std::size_t>(wide), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), size, in.data(), wide);
  // The STD3 rules by hand: the caller has refused other ASCII characters already, and the
  // system's own flag for them refuses every non-ASCII name under Wine. A label may not start or
  // end with a hyphen, nor (with a character beyond ASCII) hold two in its third and fourth places.
  for (std::size_t start = 0; start <= in.size();) {
    const std::size_t dot = std::min(in.find(L'.', start), in.size());
    const std::wstring_view label(in.data() + start, dot - start);
    const bool wideLabel =
        std::any_of(label.begin(), label.end(), [](wchar_t c) { return c >= 0x80; });
    if (!label.empty() &&
        (label.front() == L'-' || label.back() == L'-' ||
         (wideLabel && label.size() >= 4 && label[2] == L'-' && label[3] == L'-')))
      return IdnaOutcome::Invalid;
    start = dot + 1;
  }
  // Unassigned code points refused (no IDN_ALLOW_UNASSIGNED).
  std::wstring ascii(256, L'\0'); // a host name's longest
  const int n = IdnToAscii(0, in.data(), wide, ascii.data(), static_cast<int>(ascii.size()));
  if (n <= 0) {
    // The system gives one reason for every failure: a single character that fails alone is
    // one no name may hold; anything longer is an invalid name.
    const bool one = wide == 1 || (wide == 2 && IS_HIGH_SURROGATE(in[0]));
    return one ? IdnaOutcome::Disallowed : IdnaOutcome::Invalid;
  }
  out.clear();
  for (int i = 0; i < n; ++i) {
    const wchar_t c = ascii[static_cast<std::size_t>(i)];
    if (c >= 0x80) return IdnaOutcome::Invalid;
    // ASCII letters map to lower case, as UTS #46 maps them (the system keeps their case).
    out += static_cast<char>(c >= L'A' && c <= L'Z' ? c + 32 : c);
  }
  return IdnaOutcome::Converted;
}

} // namespace qnet
