// Outbound proxy settings from the environment, read once: HTTP_PROXY, HTTPS_PROXY and
// NO_PROXY (an upper-case variable wins when it is set and not empty, else the lower-case one).
// A proxy is http://, https:// (TLS to the proxy), socks5:// or socks5h:// (both hand host names
// to the proxy), or a bare host:port read as http://. localhost and loopback addresses (IPv4
// ones written as IPv6 too) never go through a proxy; an unparsable value is ignored.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qnet {

struct ProxyChoice {
  std::string scheme;   // "http", "https" (TLS to the proxy), "socks5" or "socks5h"
  std::string host;     // "host:port" of the proxy to connect to
  std::string display;  // the proxy URL as configured
  std::string auth;     // http(s): the Proxy-Authorization value from the user information
  bool hasUser = false; // socks5: user and password from the user information
  std::string user, password;
};

class ProxySettings {
public:
  // Reads the variables through `get` (getenv by default).
  static ProxySettings fromEnvironment(const char *(*get)(const char *) = nullptr);
  // The proxy for a request to `scheme` ("http"/"https") and `host` (lower-case, no brackets)
  // on `port`, or none.
  [[nodiscard]] std::optional<ProxyChoice> choose(std::string_view scheme, std::string_view host,
                                                  std::string_view port) const;

private:
  struct Rule {
    std::string domain; // ".example.com"
    bool matchSelf = false;
    std::optional<boost::asio::ip::address> ip; // or an address
    int prefix = -1;                            // with a prefix length (CIDR)
    std::string port;                           // empty: any port
  };
  [[nodiscard]] bool excluded(std::string_view host, std::string_view port) const;
  std::optional<ProxyChoice> http_, https_;
  std::vector<Rule> rules_;
  bool all_ = false;
};

} // namespace qnet
