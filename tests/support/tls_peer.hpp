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
  // `handler` returns the raw HTTP reply bytes.
  explicit TlsPeer(std::function<std::string(const TlsRequest &)> handler);
  ~TlsPeer();
  [[nodiscard]] unsigned short port() const;
  // The PEM file of its certificate (its own CA).
  [[nodiscard]] std::string caFile() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace qtest
