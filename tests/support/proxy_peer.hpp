// A local forward proxy for client tests: HTTP (CONNECT tunnels and absolute-form requests,
// optionally inside TLS with the test certificate) or SOCKS5. Tunnels relay to loopback only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qtest {

class ProxyPeer {
public:
  enum class Kind { Http, Socks5 };
  struct Options {
    Kind kind = Kind::Http;
    bool tls = false;            // the client speaks TLS to the proxy itself
    std::string afterReply;      // written in the same write as the CONNECT answer
    std::string user, pass;      // SOCKS5: username/password asked for when set
    std::uint8_t socksReply = 0; // SOCKS5: the reply code (0: succeeded)
    std::uint16_t target = 0;    // relays here whatever was asked (0: as asked, 127.0.0.1 only)
  };
  explicit ProxyPeer(Options o);
  ~ProxyPeer();
  ProxyPeer(const ProxyPeer &) = delete;
  ProxyPeer &operator=(const ProxyPeer &) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // What was asked, in order: HTTP heads as received; "socks5 HOST:PORT" (with " USER:PASS"
  // when the client authenticated).
  [[nodiscard]] std::vector<std::string> asked() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace qtest
