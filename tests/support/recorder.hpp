// Handlers run without sockets: a reply sink that keeps the bytes a reply sends, a request body
// given as pieces, and a runner that calls a handler on a private loop and reads the reply back
// as a caller would. For cases about a handler's own steps; the server and real peers keep
// their socket tests.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/asio.hpp"
#include "server/server.hpp"
#include "shell/settings.hpp"

namespace qtest {

// Keeps every byte written; no connection to close, no request body to settle.
class ReplyRecorder final : public qnet::ReplySink {
public:
  asio::awaitable<boost::system::error_code> write(std::array<asio::const_buffer, 3> bufs) override;
  asio::awaitable<bool> beforeHead() override { co_return false; }
  qnet::ReplyStorage &storage() override { return storage_; }
  [[nodiscard]] const std::string &bytes() const { return bytes_; }

private:
  qnet::ReplyStorage storage_;
  std::string bytes_;
};

// A request body: the pieces in order, then the end, or the failure when one is given.
class BodyScript final : public qnet::BodySource {
public:
  explicit BodyScript(std::vector<std::string> pieces, std::optional<std::string> failure = {})
      : pieces_(std::move(pieces)), failure_(std::move(failure)) {}
  asio::awaitable<qnet::RequestPiece> readBody() override;

private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  std::optional<std::string> failure_;
};

// What a handler is called with.
struct Call {
  std::string method = "GET";
  std::string target = "/";      // path (taken as it is) and raw query
  std::vector<std::string> body; // its pieces; none: an empty body
  std::optional<std::string> bodyFailure;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The reply as the caller reads it: status, header fields in order, body (chunks joined).
struct Recorded {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool complete = false; // the reply ended as its framing says
  // The first value of a field (name in any letter case), empty when there is none.
  [[nodiscard]] std::string header(std::string_view name) const;
};

// Runs the handler (and the reply's completion, as the server does) to its end on a private
// loop, from 127.0.0.1:40000 to 127.0.0.1:40001.
Recorded record(const qnet::Handler &handler, const Call &call);

// The service's whole handler (the front before the routes) for a context.
qnet::Handler serviceHandler(const qshell::Context &context);

} // namespace qtest
