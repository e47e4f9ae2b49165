// The HTTP/1.1 server: listeners on loopback, one event loop per core, one coroutine per
// connection, and the reply writer that owns all framing (length vs chunked, HEAD, keep-alive,
// Date, content-type sniffing). Handlers only set headers, a status and write bytes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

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

#include "proxy/net/headers.hpp"

namespace qnet {

namespace asio = boost::asio;

struct Request {
  std::string method;
  std::string target;   // as received
  std::string path;     // decoded, without the query
  std::string rawQuery; // after the first "?", as received
  int version = 11;     // 10 or 11
  Headers headers;
  std::string body;
  std::string remoteAddr; // 127.0.0.1:5000 or [::1]:5000
};

class Connection;

// The reply of one request. The head goes out with the first write that passes 2048 bytes, or
// when the handler returns; until then headers and status may change.
class ResponseWriter {
public:
  ResponseWriter(Connection &conn, const Request &req);
  ResponseWriter(const ResponseWriter &) = delete;
  ResponseWriter &operator=(const ResponseWriter &) = delete;

  Headers &header() { return headers_; }
  // Sets the status once; later calls are ignored.
  void writeHeader(int status);
  // Writes body bytes (status 200 if none was set). False once the caller has gone.
  asio::awaitable<bool> write(std::string_view data);
  // Sends the head (and what is buffered) now, without waiting for 2048 bytes or the end.
  asio::awaitable<bool> flush();
  // Bytes the handler has written (accepted by write), whether sent yet or not.
  [[nodiscard]] std::uint64_t bytesWritten() const { return written_; }
  [[nodiscard]] bool headSent() const { return headSent_; }
  [[nodiscard]] int status() const { return status_; }
  // Drops what was written but not yet sent (nothing has reached the caller), so another reply
  // can take its place. False once the head has gone out.
  bool discard();
  // Why the last write failed ("write: broken pipe"), empty while none has.
  [[nodiscard]] const std::string &writeError() const { return writeError_; }
  // Ends the connection without completing the reply, so the caller sees an incomplete transfer.
  void abort() { aborted_ = true; }

  // Server side: completes the reply once the handler has returned.
  asio::awaitable<void> finish();
  [[nodiscard]] bool keepAlive() const { return keepAlive_ && !aborted_ && !failed_; }

private:
  asio::awaitable<bool> sendHead(bool final);
  asio::awaitable<bool> sendRaw(std::string_view a, std::string_view b = {},
                                std::string_view c = {});

  Connection &conn_;
  const Request &req_;
  Headers headers_;
  int status_ = 0;
  bool headSent_ = false;
  bool chunked_ = false;
  bool closeDelimited_ = false;
  bool bodyAllowed_ = true;
  bool isHead_ = false;
  bool keepAlive_ = true;
  bool aborted_ = false;
  bool failed_ = false;
  std::optional<std::uint64_t> declaredLength_;
  std::uint64_t written_ = 0;
  std::uint64_t sentBody_ = 0;
  std::string buffer_;
  std::string writeError_;
};

using Handler = std::function<asio::awaitable<void>(ResponseWriter &, Request &)>;

struct ServerOptions {
  std::vector<std::string> addresses{"127.0.0.1", "::1"};
  std::uint16_t port = 8900;
  unsigned threads = 0;                            // 0: one per core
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

  // Opens the listeners. On failure returns the reason, e.g.
  // "listen tcp 127.0.0.1:8900: bind: address already in use". An address family the host
  // lacks (no IPv6 loopback) is skipped.
  std::optional<std::string> listen();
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

private:
  struct Loop;
  asio::awaitable<void> acceptLoop(std::size_t listener);
  void fail(std::string reason);

  ServerOptions options_;
  Handler handler_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
  std::vector<std::string> listenNames_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> next_{0};
  std::uint16_t boundPort_ = 0;
  std::string failure_;
  std::unique_ptr<asio::steady_timer> capacityWait_;
};

} // namespace qnet
