/*
 * Talks HTTP to a local server with blocking calls, leaving the parsing to Beast. One connection
 * can serve several exchanges: read keeps whatever it received past the end of a reply in
 * pending_, and the next read or readAll takes that up first. The probes peerClosed and quietFor
 * poll the socket with a time limit, whereas the reads have none. The free function request wraps
 * a whole exchange on its own connection and throws when no reply header arrives.
 */
#include "support/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <cstring>
#include <memory>

#include "platform/asio.hpp"
#include "server/server.hpp"

namespace qtest {

namespace http = boost::beast::http;

std::optional<std::string> Reply::header(std::string_view name) const {
  for (const auto &[n, v] : headers)
    if (qnet::iequals(n, name)) return v;
  return std::nullopt;
}

std::vector<std::string> Reply::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto &[n, v] : headers)
    if (qnet::iequals(n, name)) out.push_back(v);
  return out;
}

RawConn::RawConn(std::uint16_t port, const char *host) : sock_(io_) {
  sock_.connect({asio::ip::make_address(host), port});
  sock_.set_option(asio::ip::tcp::no_delay(true));
}

void RawConn::send(std::string_view bytes) { asio::write(sock_, asio::buffer(bytes)); }

std::optional<Reply> RawConn::read(bool headRequest) {
  boost::beast::flat_buffer buf;
  // Bytes already taken from the socket must be parsed ahead of new ones, or a second pipelined
  // reply would lose its start.
  if (!pending_.empty()) {
    auto b = buf.prepare(pending_.size());
    std::memcpy(b.data(), pending_.data(), pending_.size());
    buf.commit(pending_.size());
    pending_.clear();
  }
  using Parser = http::response_parser<http::string_body>;
  auto make = [&] {
    auto p = std::make_unique<Parser>();
    p->body_limit(1ull << 30);
    p->header_limit(1u << 20);
    // A HEAD reply may state a Content-Length with no body behind it; without skip the parser
    // would wait for those bytes.
    if (headRequest) p->skip(true);
    return p;
  };
  auto pp = make();
  boost::system::error_code ec;
  // Interim 100 replies are skipped.
  for (;;) {
    http::read_header(sock_, buf, *pp, ec);
    if (ec) return std::nullopt;
    if (pp->get().result_int() != 100) break;
    // A parser holds one message, so the final reply needs a fresh one; buf keeps what was
    // received behind the 100.
    pp = make();
  }
  auto &p = *pp;
  Reply r;
  http::read(sock_, buf, p, ec);
  // A body cut short leaves ec set, so the reply is still returned, with complete false and the
  // part that came.
  r.complete = !ec || (ec == http::error::end_of_stream && p.is_done());
  const auto &msg = p.get();
  r.status = static_cast<int>(msg.result_int());
  r.version = static_cast<int>(msg.version());
  for (const auto &f : msg)
    r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = msg.body();
  r.chunked = p.chunked();
  pending_.assign(static_cast<const char *>(buf.data().data()), buf.size());
  return r;
}

std::string RawConn::readAll() {
  std::string out = std::move(pending_);
  pending_.clear();
  boost::system::error_code ec;
  char tmp[65536];
  for (;;) {
    const auto n = sock_.read_some(asio::buffer(tmp), ec);
    if (ec) break;
    out.append(tmp, n);
  }
  return out;
}

namespace {
// Whether the socket has something to read (or has closed) within `wait`.
int waitReadable(asio::ip::tcp::socket &s, std::chrono::milliseconds wait) {
#if defined(_WIN32)
  WSAPOLLFD pfd{s.native_handle(), POLLRDNORM, 0};
  return ::WSAPoll(&pfd, 1, static_cast<int>(wait.count()));
#else
  pollfd pfd{s.native_handle(), POLLIN, 0};
  return ::poll(&pfd, 1, static_cast<int>(wait.count()));
#endif
}
} // namespace

bool RawConn::peerClosed(std::chrono::milliseconds wait) {
  // Zero is a timeout and a negative value a failed poll; neither counts as a close.
  if (waitReadable(sock_, wait) <= 0) return false;
  char c;
  boost::system::error_code ec;
  const auto n = sock_.read_some(asio::buffer(&c, 1), ec);
  // The probe took a real byte, so it is kept for the next read; the answer is then false, even if
  // a close follows it.
  if (n == 1) pending_.push_back(c);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

bool RawConn::quietFor(std::chrono::milliseconds wait) {
  if (!pending_.empty()) return false;
  return waitReadable(sock_, wait) == 0;
}

std::uint16_t refusingPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

Reply request(std::uint16_t port, std::string_view method, std::string_view target,
              std::string_view body,
              const std::vector<std::pair<std::string, std::string>> &headers) {
  RawConn c(port);
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n", method, target);
  for (const auto &[n, v] : headers)
    req += fmt::format("{}: {}\r\n", n, v);
  // An empty POST or PUT still says Content-Length: 0.
  if (!body.empty() || method == "POST" || method == "PUT")
    req += fmt::format("Content-Length: {}\r\n", body.size());
  req += "\r\n";
  req += body;
  c.send(req);
  auto r = c.read(method == "HEAD");
  if (!r) throw std::runtime_error("no reply");
  return *r;
}

} // namespace qtest
