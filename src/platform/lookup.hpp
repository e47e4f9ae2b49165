// Name lookups off the event loops. The system's resolver blocks its thread, and one lookup in
// progress cannot be stopped; so each runs on a thread of a small process-wide pool (grown on
// demand up to a cap, idle threads leave after a while) and its result is posted back to the
// loop that asked. A lookup given up (its exchange timed out) resumes its caller at once; its
// result is dropped when it comes, and it holds up no other lookup.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/asio.hpp"
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qnet {

struct LookupResult {
  std::vector<asio::ip::tcp::endpoint> endpoints;
  boost::system::error_code error; // asio's netdb errors (host_not_found …); aborted when given up
};

// Resolves a host and a numeric port; runs on a lookup thread and may block.
using ResolveFunction =
    std::function<LookupResult(const std::string &host, const std::string &port)>;

// One lookup at a time, for one exchange on one loop.
class NameLookup {
public:
  NameLookup() = default;
  ~NameLookup();
  NameLookup(const NameLookup &) = delete;
  NameLookup &operator=(const NameLookup &) = delete;

  // Looks up host:port; resumes on `io` with the result, or with operation_aborted once given up.
  asio::awaitable<LookupResult> run(asio::io_context &io, std::string host, std::string port);
  // Gives up the lookup in progress, if any (on the loop's thread).
  void cancel();

  struct Pending;

private:
  std::shared_ptr<Pending> pending_;
};

// A host written as a number that is not plain dotted-decimal IPv4 ("127.1", "0x7f.1",
// "192.168.001.010"): the system's resolver would read it as some other address.
bool oddNumericHost(const std::string &host);

// `host` as an IP address in the strict notation (dotted-decimal IPv4, IPv6), or none. Windows'
// own reader also takes the classic forms above, which are names elsewhere: every place that asks
// whether a host is an address asks here, so the answer is the same on every system.
std::optional<asio::ip::address> hostAddress(std::string_view host);

// Tests: resolves with `fn` instead of the system's resolver until the returned guard goes.
[[nodiscard]] std::shared_ptr<void> substituteResolver(ResolveFunction fn);

} // namespace qnet
