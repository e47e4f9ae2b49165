/*
 * Decides whether a URL points at a given port on this computer. leadsToSelf settles the port
 * first, then passes the decoded host to loopbackHost, which checks names itself and leaves
 * addresses to loopbackAddress.
 */
#include "client/self_target.hpp"

#include <string>

#include "base/text.hpp"
#include "client/host.hpp"
#include "http/headers.hpp"
#include "platform/lookup.hpp"

namespace qnet {

bool loopbackAddress(const boost::asio::ip::address &a) {
  if (a.is_v4()) return a.to_v4().is_loopback() || a.to_v4().is_unspecified();
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) {
    const auto v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
    return v4.is_loopback() || v4.is_unspecified();
  }
  return v6.is_loopback() || v6.is_unspecified();
}

bool loopbackHost(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1); // an absolute name
  if (iequals(host, "localhost") ||
      (host.size() > 10 && iequals(host.substr(host.size() - 10), ".localhost")))
    return true;
  // (A zone, "::1%lo", names the same address.)
  const auto a = hostAddress(host.substr(0, host.find('%')));
  return a && loopbackAddress(*a);
}

bool leadsToSelf(const ParsedURL &url, std::uint16_t port) {
  if (url.host.starts_with("[") && url.host.find(']') == std::string::npos) return false;
  const HostPort hp = splitHost(url.host);
  // Kept in 64 bits so that a port like 65616 is not cut down to 80 and taken for a match.
  std::int64_t n = url.scheme == "https" ? 443 : 80;
  if (!hp.port.empty()) {
    const auto v = parseInt64(hp.port);
    if (!v) return false;
    n = *v;
  }
  if (n != port) return false;
  const std::string host = unescapePath(hp.name).value_or(std::string(hp.name));
  return loopbackHost(host);
}

} // namespace qnet
