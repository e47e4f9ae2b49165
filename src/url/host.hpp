// The host part of a URL: what it may hold, how it is written back, and its name and port.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qnet {

// A host as written in a URL split in two: the name without brackets and the port without its
// ":" (empty when none is written). "[::1]:80" → "::1", "80"; "h:" → "h", "". An unclosed "["
// leaves the name running to the end.
struct HostPort {
  std::string_view name;
  std::string_view port;
  bool bracketed = false; // written as [address]
};
HostPort splitHost(std::string_view host);

// Whether a host (with its port, as written) may stand in a URL: escapes, characters, port.
// Fails with the reason (`invalid port ":x" after host`, `missing ']' in host`).
Status checkHost(std::string_view host);

// A host (as written in a parsed URL) escaped for writing back: only what a host may carry raw
// stays raw (ü → %C3%BC).
std::string writeHost(std::string_view host);

} // namespace qnet
