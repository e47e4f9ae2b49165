// Whether a URL leads back into this service: a host on this computer's loopback (127.0.0.0/8,
// ::1, ::ffff:127.x, "localhost") or its unspecified address (0.0.0.0, ::, which reach the same
// listeners), at the port the service was reached on.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string_view>

#include "url/url.hpp"

namespace qnet {

// 127.0.0.0/8, ::1, ::ffff:127.x, and the unspecified addresses.
bool loopbackAddress(const boost::asio::ip::address &a);
// The host (decoded, without brackets or port) is a loopback address or localhost.
bool loopbackHost(std::string_view host);
// The URL's host is on loopback and its port (the scheme's default when none) is `port`.
bool leadsToSelf(const ParsedURL &url, std::uint16_t port);

} // namespace qnet
