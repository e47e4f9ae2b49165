// One caller's connection: reads requests, runs the handler for each, and enforces the limits a
// caller is held to (head time, idle time, body size). The handler reads the request body
// through the connection as it goes; what it leaves unread is settled before the reply head.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <array>
#include <string>

#include "platform/sweeper.hpp"
#include "server/read_buffers.hpp"
#include "server/request.hpp"
#include "server/request_parser.hpp"
#include "server/response_writer.hpp"
#include "server/spawn.hpp"

namespace qnet {

class Server;

// What one loop's connections share: each holds a single reference to it, and its serving frame
// a single parameter for it, rather than one for each part.
struct ConnectionShare {
  Server &server;
  Sweeper &sweeper;
  RequestPool &requests;
  ReplyPool &replies;
  ReadBuffers &buffers;
};

class Connection final : public ReplySink, public BodySource {
public:
  Connection(ConnectionShare &share, asio::ip::tcp::socket socket);
  ~Connection() override { share_.buffers.give(std::move(buffer_)); }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  // Serves a connection until it ends, then tells the server it closed; started with spawn(). The
  // connection lives in this coroutine's frame, the bottom of its stack: an idle connection holds
  // that frame and the pending read's, nothing more of its own.
  static Spawned serve(ConnectionShare &share, asio::ip::tcp::socket socket);

  asio::awaitable<boost::system::error_code> write(std::array<asio::const_buffer, 3> bufs) override;
  asio::awaitable<bool> beforeHead() override;
  ReplyStorage &storage() override { return *reply_; }
  [[nodiscard]] bool bodyUnread() const override { return !bodyDone_ && !bodyFailure_; }
  asio::awaitable<RequestPiece> readBody() override;

private:
  // Socket options and the addresses requests report.
  void open();
  // Ends the connection: half-closes, lets a caller still sending read its reply, closes.
  asio::awaitable<void> close();
  // Reads, answers and completes one request; false when the connection must end.
  asio::awaitable<bool> serveOne();
  void arm(std::chrono::milliseconds d) { deadline_.arm(d); }
  void disarm() { deadline_.disarm(); }
  static void expire(void *self);

  // A reply the server writes by itself (bad requests), followed by closing the connection.
  asio::awaitable<void> plainReply(int status, std::string_view text);
  asio::awaitable<void> bodyTooLarge();
  asio::awaitable<void> readFailed(const boost::system::error_code &ec);
  // Once the reply is out and writing has stopped: reads and drops what a caller that may still be
  // sending sends (see linger_) until it closes, for a while at most.
  asio::awaitable<void> drainBeforeClose();
  // Reads and parses more of the request body: until the parser takes a step, fails, or what it
  // holds back unparsed passes its bound (a failure in the chunked framing).
  asio::awaitable<boost::system::error_code> readSomeBody();
  // The text a failed body read reports.
  std::string bodyError(const boost::system::error_code &ec);

  ConnectionShare &share_;
  asio::ip::tcp::socket sock_;
  Deadline deadline_;
  // Taken from buffers_ when a request's first bytes come, given back when all is parsed.
  boost::beast::flat_buffer buffer_;
  // Where an idle connection's wait for the next request reads: most requests fit, and a pending
  // read needs somewhere to put what comes.
  std::array<char, 128> first_{};
  std::string remote_, local_;
  ReplyPool::Held reply_; // the current request's, from the loop's replies
  bool broken_ = false;
  // The connection ends while the caller may still be sending (an error reply, a body left
  // unread): closing with unread bytes would reset it, and the caller could lose the reply.
  bool linger_ = false;

  // The current request's body.
  RequestParser *parser_ = nullptr;
  const ResponseWriter *writer_ = nullptr;
  std::string piece_;
  std::optional<std::string> bodyFailure_;
  bool bodyDone_ = true;
  bool expectContinue_ = false; // 100 Continue goes out on the first read, if still in time
  bool continueSent_ = false;
  bool closeAfterReply_ = false; // decided before the handler: nothing is drained
};

} // namespace qnet
