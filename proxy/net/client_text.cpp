/*
 * Builds the wording of network error messages and hides passwords in URLs before they are shown.
 * The functions keep no state and return new strings.
 */
#include "proxy/net/client_text.hpp"

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include "proxy/net/client.hpp"
#include "proxy/net/headers.hpp"

namespace qnet {

std::string methodWord(std::string_view method) {
  std::string out(method);
  // Starting at 1 leaves the first letter as it is, so GET becomes Get; an empty method stays
  // empty.
  for (std::size_t i = 1; i < out.size(); ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + 32);
  return out;
}

std::string redactURL(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const auto start = scheme + 3;
  const auto end = url.find_first_of("/?#", start);
  const auto authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  // Searching only the authority ignores an @ in the path or query, and taking the last one masks
  // a password that itself contains @.
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out += url.substr(start + at);
  return out;
}

} // namespace qnet

namespace qnet::cause {

std::string lookup(std::string_view host, const boost::system::error_code &ec) {
  namespace ae = boost::asio::error;
  // A lookup without an error code also counts as a host not found, as does a temporary resolver
  // failure.
  if (!ec || ec == ae::host_not_found || ec == ae::no_data || ec == ae::host_not_found_try_again)
    return fmt::format("dial tcp: lookup {}: no such host", host);
  return fmt::format("dial tcp: lookup {}: {}", host, errorText(ec));
}

std::string connect(std::string_view addr, const boost::system::error_code &ec) {
  return fmt::format("dial tcp {}: connect: {}", addr, errorText(ec));
}

std::string io(std::string_view op, std::string_view local, std::string_view remote,
               const boost::system::error_code &ec) {
  return fmt::format("{} tcp {}->{}: {}: {}", op, local, remote, op, errorText(ec));
}

} // namespace qnet::cause
