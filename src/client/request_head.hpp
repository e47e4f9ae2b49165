// The request head as the client writes it: a pure function from the request's parts to the
// bytes on the wire, so that its shape can be checked case by case.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace qnet {

struct RequestHead {
  std::string_view method;
  std::string_view target; // the request target: origin form, or absolute through an HTTP proxy
  std::string_view host;   // the Host field
  std::optional<std::size_t> length; // the declared Content-Length, or none
  // Basic credentials from the URL's user information (empty: none); the caller's own
  // Authorization field is then left out.
  std::string_view authorization;
  const Headers *fields = nullptr; // the caller's
  // Credentials and cookies stay behind (a redirect led to another host).
  bool dropSensitive = false;
  bool askGzip = false;                // Accept-Encoding: gzip
  std::string_view proxyAuthorization; // Proxy-Authorization (empty: none)
};

// The declared length of a body of `size` bytes: none for an empty body, unless the method
// carries one by nature.
std::optional<std::size_t> declaredLength(std::string_view method, std::size_t size);

// Whether the caller's fields ask for their own encoding or range (then gzip is not asked for).
bool ownEncoding(const Headers &fields);

// The head: request line, Host, Content-Length, Authorization, the caller's fields in order,
// Accept-Encoding, Proxy-Authorization, the blank line.
std::string writeRequestHead(const RequestHead &h);
// The same written into `out` (its earlier text replaced, its storage reused).
void writeRequestHead(const RequestHead &h, std::string &out);

} // namespace qnet
