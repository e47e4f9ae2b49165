// Raw bytes at the server as a caller would send them: the server answers or closes, never
// crashes, and every answer starts with a status line.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "server/server.hpp"

namespace {

// The server is built on the first call and shared by all later inputs, so state it keeps carries
// over from one input to the next. Port 0 lets the system choose a free port, which the fuzz entry
// reads back through port().
qnet::Server &server() {
  static std::unique_ptr<qnet::Server> s = [] {
    qnet::ServerOptions o;
    o.port = 0;
    o.addresses = {"127.0.0.1"};
    o.threads = 1;
    // The client below reads until the connection ends, so a long timeout here could hold up each
    // input.
    o.headerTimeout = std::chrono::milliseconds(200);
    o.idleTimeout = std::chrono::milliseconds(200);
    o.bodyLimit = 1 << 16;
    auto srv = std::make_unique<qnet::Server>(
        o, [](qnet::ResponseWriter &w, qnet::Request &r) -> boost::asio::awaitable<void> {
          w.header().set("X-Path", r.path);
          const auto body = co_await r.body.readAll();
          co_await w.write(body.data);
        });
    if (!srv->listen().ok()) std::abort();
    srv->start();
    return srv;
  }();
  return *s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  namespace asio = boost::asio;
  auto &s = server();
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), s.port()});
  boost::system::error_code ec;
  // The server may close before it has taken all the bytes. The error is left unchecked so that
  // whatever it answered is still read.
  asio::write(sock, asio::buffer(data, size), ec);
  sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  std::string out;
  char buf[4096];
  for (;;) {
    const auto n = sock.read_some(asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  // No output at all is accepted: it means the server closed without answering.
  if (!out.empty() && !out.starts_with("HTTP/1.")) std::abort();
  return 0;
}
