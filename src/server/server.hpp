// server/: the HTTP/1.1 server: listeners on loopback, one event loop per processor (at most
// kDefaultLoops unless asked) each accepting from the shared listening sockets, one coroutine per
// connection (connection.hpp) reading requests (request_parser.hpp), and the reply writer that owns
// all framing (response_writer.hpp). Handlers see a Request and a ResponseWriter. Uses http/, url/,
// base/ and platform/; never client/.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "http/headers.hpp"
#include "server/request.hpp"
#include "server/response_writer.hpp"

namespace qnet {

using Handler = std::function<asio::awaitable<void>(ResponseWriter &, Request &)>;

// Loops started when none are asked for. One caller's editor page is the whole load; more loops,
// each waking for a share of a few connections, cost CPU per request (measured at 50
// connections on 15 cores: /health 42 against 20 us, /proxy 136 against 44 us with 2 loops),
// start-up time and memory, and give no throughput that is needed (two serve about 100,000
// requests per second).
inline constexpr unsigned kDefaultLoops = 2;

struct ServerOptions {
  std::vector<std::string> addresses{"127.0.0.1", "::1"};
  std::uint16_t port = 8900;
  unsigned threads = 0; // 0: one per processor this process may use, at most kDefaultLoops
  std::chrono::milliseconds headerTimeout{30'000}; // from a request's first byte to its head's end
  std::chrono::milliseconds idleTimeout{120'000};  // keep-alive wait; also bounds body reads and
                                                   // each reply write
  std::size_t maxConnections = 10'000;
  std::size_t headerLimit = 1 << 20;
  std::uint64_t bodyLimit = 64ull << 20;
  // The server's own rare diagnostics (accept errors, handler faults), one line each.
  std::function<void(std::string_view)> diagnostic;
};

class Server {
public:
  Server(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Opens the listeners. Fails with the reason, e.g.
  // "listen tcp 127.0.0.1:8900: bind: address already in use". An address family the host
  // lacks (no IPv6 loopback) is skipped.
  Status listen();
  // The bound port (useful with port 0).
  [[nodiscard]] std::uint16_t port() const { return boundPort_; }

  // Serves on this thread and one more per further loop; returns the failure that ended it.
  std::string run();
  // Serves on background threads (tests); stop() ends them.
  void start();
  void stop();

  [[nodiscard]] std::size_t openConnections() const { return open_.load(); }
  [[nodiscard]] const ServerOptions &options() const { return options_; }
  [[nodiscard]] const Handler &handler() const { return handler_; }
  void connectionClosed();
  // A reply went out or a connection came while others are open: the first time, the loops
  // beyond the first start (see run()).
  void noteWork() {
    if (!othersStarted_.load(std::memory_order_relaxed)) startOtherLoops();
  }

private:
  struct Loop;
  asio::awaitable<void> acceptLoop(Loop &loop, std::size_t listener);
  void fail(std::string reason);
  // Before a further loop runs: its acceptors on the handles listen() made for it. Throws when
  // they cannot be made.
  void openAcceptors(Loop &loop);
  // Runs a loop on a thread of its own, its acceptors made first; one that cannot be started is
  // reported through the diagnostic and left out.
  void startLoop(Loop &loop);
  void startOtherLoops();

  ServerOptions options_;
  Handler handler_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::string> listenNames_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> open_{0};
  std::uint16_t boundPort_ = 0;
  std::atomic<bool> failed_{false};
  std::atomic<bool> othersStarted_{true};
  std::string failure_;
};

} // namespace qnet
