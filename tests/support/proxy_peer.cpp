/*
 * Runs a scripted proxy for tests on the accept loop's thread. Each connection is held in a shared
 * Tunnel and goes to the SOCKS5 dialogue or to the HTTP one, the latter behind a TLS handshake
 * when asked. Both dialogues note what the client asked for, connect the far end through reach,
 * answer, and then hand over to relay, whose two pumps copy bytes until either side ends. The
 * notes are also read from the test's thread, so a mutex guards them.
 */
#include "support/proxy_peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#if !defined(QTEST_WITHOUT_OPENSSL)
#include <boost/asio/ssl.hpp>
#endif
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>

#include "platform/asio.hpp"
#include "support/accept_loop.hpp"
#include "support/tls_peer.hpp"

namespace qtest {

using asio::ip::tcp;
using qnet::tuple;
namespace {

template <typename S> struct Tunnel {
  explicit Tunnel(S s) : client(std::move(s)), target(client.get_executor()) {}
  S client;
  tcp::socket target;
  // lowest_layer reaches the TCP socket for a plain stream and a TLS one alike. The second pump to
  // finish calls this again, so errors are ignored.
  void close() {
    boost::system::error_code ignored;
    client.lowest_layer().close(ignored);
    target.close(ignored);
  }
};

// One direction of a tunnel; the first end closes both.
template <typename T, typename A, typename B>
asio::awaitable<void> pump(std::shared_ptr<T> t, A &from, B &to) {
  std::array<char, 16384> buf{};
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), tuple);
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), tuple);
    if (wec) break;
  }
  // Closing both sockets fails the other pump's pending operation, so it ends too; the tunnel
  // lives until both have dropped their pointer.
  t->close();
}

std::uint16_t portOf(std::string_view hostPort) {
  // The last colon is the one before the port: "[::1]:443" gives 443, and text without a colon
  // gives 0.
  const auto colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return 0;
  return static_cast<std::uint16_t>(std::stoi(std::string(hostPort.substr(colon + 1))));
}

#if !defined(QTEST_WITHOUT_OPENSSL)
// The test certificate's context when the proxy speaks TLS itself.
asio::ssl::context serverContext(bool tls) {
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  if (tls) {
    ssl.use_certificate_chain_file(TlsPeer::certFile());
    ssl.use_private_key_file(TlsPeer::keyFile(), asio::ssl::context::pem);
  }
  return ssl;
}
#endif

} // namespace

struct ProxyPeer::Impl {
  explicit Impl(Options opts) : o(std::move(opts)) {}
  Options o;
#if !defined(QTEST_WITHOUT_OPENSSL)
  // Built from o.tls, so o must stay declared before it.
  asio::ssl::context ssl = serverContext(o.tls);
#endif
  mutable std::mutex mu;
  std::vector<std::string> asked;
  // Its thread starts while Impl is being built, so the members a connection uses must come before
  // it.
  AcceptLoop loop{[this](tcp::socket s) { accepted(std::move(s)); }}; // (last: stops first)

  void note(std::string s) {
    std::lock_guard lock(mu);
    asked.push_back(std::move(s));
  }

  // Connects the tunnel's far end: the fixed target, or the loopback address asked for.
  asio::awaitable<bool> reach(tcp::socket &target, std::string_view host, std::uint16_t port) {
    // With a fixed target the host asked for is not looked at, so a test may use any name;
    // otherwise even "localhost" is refused.
    if (o.target)
      port = o.target;
    else if (host != "127.0.0.1")
      co_return false;
    auto [ec] = co_await target.async_connect({asio::ip::make_address("127.0.0.1"), port}, tuple);
    co_return !ec;
  }

  template <typename S> void relay(std::shared_ptr<Tunnel<S>> t) {
    asio::co_spawn(loop.io(), pump(t, t->client, t->target), asio::detached);
    asio::co_spawn(loop.io(), pump(t, t->target, t->client), asio::detached);
  }

  template <typename S> asio::awaitable<void> http(std::shared_ptr<Tunnel<S>> t) {
    std::string in;
    for (;;) {
      auto [ec, n] =
          co_await asio::async_read_until(t->client, asio::dynamic_buffer(in), "\r\n\r\n", tuple);
      if (ec) co_return;
      const std::string head = in.substr(0, n);
      // async_read_until may take in more than the head; what lies behind it stays in the string
      // for the next round or the tunnel.
      in.erase(0, n);
      note(head);
      const std::string line = head.substr(0, head.find("\r\n"));
      if (line.starts_with("CONNECT ")) {
        const std::string hostPort = line.substr(8, line.find(' ', 8) - 8);
        const std::string host = hostPort.substr(0, hostPort.rfind(':'));
        if (!co_await reach(t->target, host, portOf(hostPort))) {
          const std::string no = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
          co_await asio::async_write(t->client, asio::buffer(no), tuple);
          co_return;
        }
        const std::string yes = "HTTP/1.1 200 Connection established\r\n\r\n" + o.afterReply;
        auto [wec, w] = co_await asio::async_write(t->client, asio::buffer(yes), tuple);
        if (wec) co_return;
        // Bytes the client sent right behind its CONNECT go to the target before relay starts, or
        // they would be lost.
        if (!in.empty()) co_await asio::async_write(t->target, asio::buffer(in), tuple);
        relay(t);
        co_return;
      }
      // A request other than CONNECT is answered here, its request line echoed in the body, and
      // the connection stays open for the next.
      const std::string body = "proxied " + line;
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      auto [wec, w] = co_await asio::async_write(t->client, asio::buffer(reply), tuple);
      if (wec) co_return;
    }
  }

  static asio::awaitable<bool> readN(tcp::socket &c, void *p, std::size_t n) {
    auto [ec, got] = co_await asio::async_read(c, asio::buffer(p, n), tuple);
    co_return !ec;
  }
  // Taken by value: the coroutine's frame owns the bytes until the write is over.
  static asio::awaitable<bool> writeAll(tcp::socket &c, std::string bytes) {
    auto [ec, n] = co_await asio::async_write(c, asio::buffer(bytes), tuple);
    co_return !ec;
  }

  asio::awaitable<void> socks(std::shared_ptr<Tunnel<tcp::socket>> t) {
    auto &c = t->client;
    // Lengths in this protocol are one byte, at most 255, so 256 holds any list read here.
    std::array<std::uint8_t, 256> b{};
    if (!co_await readN(c, b.data(), 2) || b[0] != 5) co_return;
    const std::size_t nm = b[1];
    if (!co_await readN(c, b.data(), nm)) co_return;
    // Method 2 is username and password; it is required only when a user is set.
    const bool offered = std::find(b.begin(), b.begin() + nm, 2) != b.begin() + nm;
    std::string who;
    if (!o.user.empty()) {
      if (!offered) {
        co_await writeAll(c, std::string("\x05\xff", 2));
        co_return;
      }
      if (!co_await writeAll(c, std::string("\x05\x02", 2))) co_return;
      if (!co_await readN(c, b.data(), 2) || b[0] != 1) co_return;
      std::string user(b[1], '\0');
      if (!co_await readN(c, user.data(), user.size())) co_return;
      if (!co_await readN(c, b.data(), 1)) co_return;
      std::string pass(b[0], '\0');
      if (!co_await readN(c, pass.data(), pass.size())) co_return;
      const bool ok = user == o.user && pass == o.pass;
      if (!co_await writeAll(c, std::string(ok ? "\x01\x00" : "\x01\x01", 2)) || !ok) co_return;
      who = " " + user + ":" + pass;
    } else if (!co_await writeAll(c, std::string("\x05\x00", 2))) {
      co_return;
    }
    if (!co_await readN(c, b.data(), 4) || b[0] != 5 || b[1] != 1) co_return;
    std::string host;
    if (b[3] == 1) {
      asio::ip::address_v4::bytes_type a{};
      if (!co_await readN(c, a.data(), a.size())) co_return;
      host = asio::ip::address_v4(a).to_string();
    } else if (b[3] == 4) {
      asio::ip::address_v6::bytes_type a{};
      if (!co_await readN(c, a.data(), a.size())) co_return;
      host = "[" + asio::ip::address_v6(a).to_string() + "]";
    } else if (b[3] == 3) {
      if (!co_await readN(c, b.data(), 1)) co_return;
      host.assign(b[0], '\0');
      if (!co_await readN(c, host.data(), host.size())) co_return;
    } else {
      co_return;
    }
    if (!co_await readN(c, b.data(), 2)) co_return;
    // The port comes high byte first: 0x1F, 0x90 gives 31 * 256 + 144 = 8080.
    const auto port = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
    note("socks5 " + host + ":" + std::to_string(port) + who);
    std::string reply("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10);
    // A scripted reply code is sent without connecting anywhere.
    if (o.socksReply != 0) {
      reply[1] = static_cast<char>(o.socksReply);
    } else if (!co_await reach(t->target, host, port)) {
      reply[1] = 5; // connection refused
    }
    if (!co_await writeAll(c, reply) || reply[1] != 0) co_return;
    relay(t);
  }

  void accepted(tcp::socket s) {
    // SOCKS5 is tested first, so its connections stay plain even with tls set.
    if (o.kind == Kind::Socks5) {
      asio::co_spawn(loop.io(), socks(std::make_shared<Tunnel<tcp::socket>>(std::move(s))),
                     asio::detached);
#if !defined(QTEST_WITHOUT_OPENSSL)
    } else if (o.tls) {
      asio::co_spawn(
          loop.io(),
          [this, s = std::move(s)]() mutable -> asio::awaitable<void> {
            using Tls = asio::ssl::stream<tcp::socket>;
            auto t = std::make_shared<Tunnel<Tls>>(Tls(std::move(s), ssl));
            auto [hec] = co_await t->client.async_handshake(asio::ssl::stream_base::server, tuple);
            if (!hec) co_await http(t);
          },
          asio::detached);
#endif
    } else {
      asio::co_spawn(loop.io(), http(std::make_shared<Tunnel<tcp::socket>>(std::move(s))),
                     asio::detached);
    }
  }
};

ProxyPeer::ProxyPeer(Options o) {
#if defined(QTEST_WITHOUT_OPENSSL)
  // Without OpenSSL the proxy speaks plain HTTP and SOCKS5 only.
  if (o.tls) throw std::runtime_error("a TLS proxy peer needs OpenSSL, absent from this build");
#endif
  impl_ = std::make_unique<Impl>(std::move(o));
}
ProxyPeer::~ProxyPeer() = default;

std::uint16_t ProxyPeer::port() const { return impl_->loop.port(); }

std::vector<std::string> ProxyPeer::asked() const {
  // Copies under the lock, since the loop's thread may be adding a note.
  std::lock_guard lock(impl_->mu);
  return impl_->asked;
}

} // namespace qtest
