// A URL's host field read as the client dials it and names it in the Host field (split by
// url/host.hpp's splitHost).
#pragma once

#include <string>
#include <string_view>

#include "url/host.hpp"

namespace qnet {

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
