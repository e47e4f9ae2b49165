// The transport: one request on the wire at a time per connection, connections kept idle for
// reuse, and the rule for sending a request again. Below the client (which follows redirects and
// keeps the time limit), above the connection and its dialing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "client/answer_reader.hpp"
#include "client/client.hpp"
#include "client/conn.hpp"
#include "client/dial.hpp"
#include "client/proxy_env.hpp"
#include "client/request_head.hpp"
#include "client/tls.hpp"
#include "platform/asio.hpp"
#include "platform/lookup.hpp"
#include "platform/loop_timer.hpp"
#include "url/url.hpp"

namespace qnet {

class Deadline;

// What a connection may be reused for: the scheme, the proxy on the way, the place dialed
// (none through an HTTP proxy, which is asked for any place) and the trusted roots (TLS only).
struct PoolKey {
  std::string_view scheme, proxy, place, roots;
  [[nodiscard]] std::string text() const;
  // Whether `key` (a text() of another) names the same.
  [[nodiscard]] bool matches(std::string_view key) const;
};

// A connection as the transport keeps it: the wire, what it may be reused for, and the pool's
// marks while it lies idle.
struct PooledConn {
  explicit PooledConn(asio::io_context &io) : wire(io) {}
  ClientConn wire;
  std::string key;     // what it may be reused for (a PoolKey's text)
  std::string head;    // the request head being written (kept for the next request)
  bool reused = false; // handed out from the pool
  // The pool's, while idle:
  std::uint64_t watchTurn = 0; // the idle watch that is current
  std::array<char, 1> peek{};  // where the idle watch peeks
  std::chrono::steady_clock::time_point idleSince;
};

// What one request (the first, or a redirect's) asks of the transport.
struct Hop {
  const ParsedURL &url;
  std::string_view method;
  std::string_view body;
  const ClientRequest &req; // fields, gzip, trusted roots, this service's port
  bool stripSensitive = false;
  bool redirected = false; // not the first request of its exchange
};

// One request's moving parts, kept by its exchange: its time limit closes the connection and
// gives up the lookup.
struct HopState {
  std::shared_ptr<PooledConn> conn;
  NameLookup lookup;
  AnswerReader reply;
  bool askedGzip = false;
  // The request as worked out before it is sent (the head's texts point into these). Kept here,
  // not in the round trip's coroutine frame: the loop's recycling allocator never keeps a frame
  // over about 1 KiB, and each one it allocates evicts one that it kept.
  Place place;
  std::optional<ProxyChoice> proxy;
  PoolKey key;
  std::string target, host, credentials;
  RequestHead head;
};

// Idle connections of one loop, most recently used first out: at most 64, each closed after
// 90 s unused, and dropped at once when its peer closes it (or sends anything) while idle.
class Transport {
public:
  explicit Transport(asio::io_context &io) : io_(io) {}
  Transport(const Transport &) = delete;
  Transport &operator=(const Transport &) = delete;

  // Writes the request on an idle connection for its place, or a new one, and reads the answer
  // head into `st.reply`. Sent again on another connection when a reused one took none of it,
  // or gave no byte of answer to a request that may be repeated.
  asio::awaitable<Status> roundTrip(Hop hop, HopState &st, const Deadline &deadline);
  // A connection whose answer was read to the end: kept for reuse when nothing is left unread.
  void put(std::shared_ptr<PooledConn> conn);
  void shutdown();
  [[nodiscard]] std::size_t idle() const { return idle_.size(); }
  void useProxies(const ProxySettings &settings) { proxies_ = settings; }

  static constexpr std::size_t kMaxIdle = 64;
  static constexpr std::chrono::seconds kIdleTime{90};

private:
  // Works out the request's place, proxy, pool key and head into `st`.
  Status prepare(const Hop &hop, HopState &st);
  // An idle connection for `key` that is still quiet (its socket asked once), or none.
  std::shared_ptr<PooledConn> take(const PoolKey &key);
  void watch(const std::shared_ptr<PooledConn> &conn);
  void drop(const PooledConn *conn);
  void scheduleExpiry();

  asio::io_context &io_;
  std::vector<std::shared_ptr<PooledConn>> idle_; // oldest first
  std::unique_ptr<LoopTimer> timer_;
  bool timerSet_ = false;
  bool shut_ = false;
  TlsContexts tls_;                      // (TLS is made ready by the first handshake)
  std::optional<ProxySettings> proxies_; // none: the environment's
};

} // namespace qnet
