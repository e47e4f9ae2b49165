// A URL's host field read as the client dials it: "name:port", "[v6]:port", either without its
// port. The one place that splits it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qnet {

// The host (as written: still escaped, brackets dropped) and the port after its ":" (empty
// when none is written).
struct HostPort {
  std::string_view host;
  std::string_view port;
  bool bracketed = false; // written as [address]
};
HostPort splitHost(std::string_view hostField);

// The URL's host for the Host field: as written, without an empty port.
std::string hostField(std::string_view host);

// The host decoded, without port and brackets, an international name in its ASCII form (an
// address in brackets as it is).
struct HostName {
  std::string name;
  bool renamed = false; // the name was international
  std::string badName;  // why an international name has no ASCII form
};
HostName hostName(const HostPort &hp);

} // namespace qnet
