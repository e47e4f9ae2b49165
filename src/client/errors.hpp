// The outbound client's error texts, by phase, in the words callers of the reference client
// know: `Get "http://h/": dial tcp 127.0.0.1:1: connect: connection refused`.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>

namespace qnet::cause {
constexpr std::string_view kHeadTimeout =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
constexpr std::string_view kBodyTimeout =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";
constexpr std::string_view kBroken = "net/http: HTTP/1.x transport connection broken: ";
// A redirect that would lead the service's own request back into the service.
constexpr std::string_view kSelfRedirect = "redirect to this service refused";

// "dial tcp: lookup NAME: no such host"
std::string lookup(std::string_view host, const boost::system::error_code &ec);
// "dial tcp 127.0.0.1:1: connect: connection refused"
std::string connect(std::string_view addr, const boost::system::error_code &ec);
// "read tcp 127.0.0.1:5000->127.0.0.1:80: read: connection reset by peer"
std::string io(std::string_view op, std::string_view local, std::string_view remote,
               const boost::system::error_code &ec);
} // namespace qnet::cause
