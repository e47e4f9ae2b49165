// Dialing: where a URL's host leads, the name looked up, the TCP connection made (each address
// in turn), then what lies between it and the target: TLS to an https proxy, a SOCKS5 handshake
// or an HTTP CONNECT tunnel, and TLS to an https target.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "client/conn.hpp"
#include "client/proxy_env.hpp"
#include "platform/asio.hpp"
#include "url/url.hpp"

namespace qnet {

class Deadline;
class NameLookup;
class TlsContexts;

// Where a URL's host leads: the name or address to dial, and the port.
struct Place {
  std::string host;     // decoded, no brackets; an international name in its ASCII form
  bool renamed = false; // the name was international
  std::string badName;  // why an international name has no ASCII form
  std::string port;     // digits
  std::string hostPort; // host:port to dial ([v6]:port)
};

// The place of a URL's host ("dial tcp: address 99999: invalid port" when its port is not one).
Result<Place> placeOf(const ParsedURL &u);

struct DialPlan {
  const Place &place;         // the target
  const ProxyChoice *proxy;   // the proxy on the way, or none
  bool https = false;         // TLS to the target
  const std::string &caFile;  // trusted roots (empty: the system's)
  std::uint16_t selfPort = 0; // a name that leads to loopback at this port is refused (0: none)
};

// Connects `conn` as planned; fails with the reference's words ("dial tcp 127.0.0.1:1: connect:
// connection refused", "proxyconnect tcp: ..."). The lookup is the exchange's (its time limit
// gives it up); every try after the limit has passed stops.
asio::awaitable<Status> dial(asio::io_context &io, ClientConn &conn, const DialPlan &plan,
                             NameLookup &lookup, const Deadline &deadline, TlsContexts &tls);

} // namespace qnet
