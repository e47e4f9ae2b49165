// A local HTTPS peer with a self-signed certificate made for the test run: answers each request
// with what the handler returns.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace qtest {

struct TlsRequest {
  std::string method, target, contentType, body;
};

class TlsPeer {
public:
  // `handler` returns the raw HTTP reply bytes. With a `name`, the certificate is made for that
  // host name (its own CA too) instead of for 127.0.0.1.
  explicit TlsPeer(std::function<std::string(const TlsRequest &)> handler,
                   const std::string &name = {});
  ~TlsPeer();
  [[nodiscard]] unsigned short port() const;
  // The PEM file of its certificate (its own CA).
  [[nodiscard]] std::string caFile() const;
  // Connections accepted so far.
  [[nodiscard]] int connections() const;
  // The test run's certificate (for 127.0.0.1) and its key, for other local TLS peers.
  static std::string certFile();
  static std::string keyFile();
  // A PEM file trusting both the run's certificate and the one made for `name`.
  static std::string bundleFile(const std::string &name);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace qtest
