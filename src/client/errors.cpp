/*
 * Builds the client's failure texts from the step that failed, the names or addresses involved and
 * the error's own text.
 */
#include "client/errors.hpp"

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include "client/client.hpp"
#include "http/headers.hpp"
#include "url/url.hpp"

namespace qnet {

std::string methodWord(std::string_view method) {
  std::string out(method);
  // Starts at 1 to keep the first character: "POST" gives "Post", "get" stays "get".
  for (std::size_t i = 1; i < out.size(); ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + 32);
  return out;
}

std::string redactURL(std::string_view url) { return redactPassword(url); }

} // namespace qnet

namespace qnet::cause {

std::string lookup(std::string_view host, const boost::system::error_code &ec) {
  namespace ae = boost::asio::error;
  // An empty code counts as not found: dial passes one for an odd numeric host, or when a lookup
  // succeeds without endpoints.
  if (!ec || ec == ae::host_not_found || ec == ae::no_data || ec == ae::host_not_found_try_again)
    return fmt::format("dial tcp: lookup {}: no such host", host);
  return fmt::format("dial tcp: lookup {}: {}", host, errorText(ec));
}

std::string connect(std::string_view addr, const boost::system::error_code &ec) {
  return fmt::format("dial tcp {}: connect: {}", addr, errorText(ec));
}

std::string io(std::string_view op, std::string_view local, std::string_view remote,
               const boost::system::error_code &ec) {
  // `op` is written twice, as in "write tcp A->B: write: ...".
  return fmt::format("{} tcp {}->{}: {}: {}", op, local, remote, op, errorText(ec));
}

} // namespace qnet::cause
