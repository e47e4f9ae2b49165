// The pool's rules against a raw peer: idle connections closed by the peer, what is pooled, and
// when a request is sent again.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>

#include "client/client.hpp"
#include "support/client_wire.hpp"
#include "support/raw_peer.hpp"
#include "support/tls_peer.hpp"

using namespace qnet;
using namespace qtest::wire;
using qtest::pause;
using qtest::RawPeer;
using qtest::runCoro;

TEST(ClientWire, IdleConnectionClosedByThePeerLeavesThePool) {
  // The peer answers, keeps the connection a moment, then closes it (as printers do).
  RawPeer peer([](int, int, const std::string &) {
    auto a = ok();
    a.close = true;
    a.closeAfterMs = 50;
    return a;
  });
  asio::io_context io;
  const auto url = fmt::format("http://127.0.0.1:{}/zpl", peer.port());
  auto o = fetch(io, {"POST", url, "^XA^XZ"});
  ASSERT_FALSE(o.error) << o.error->text;
  auto &client = asio::use_service<Client>(io);
  EXPECT_EQ(client.idleConnections(), 1u);
  pause(io, std::chrono::milliseconds(300));
  EXPECT_EQ(client.idleConnections(), 0u);
  o = fetch(io, {"POST", url, "^XA^XZ"});
  ASSERT_FALSE(o.error) << o.error->text;
  EXPECT_EQ(peer.connections(), 2);
}

TEST(ClientWire, ResendRules) {
  // The second request on the first connection is read and then dropped without an answer.
  RawPeer peer([](int conn, int req, const std::string &) {
    if (conn == 0 && req == 1) return RawPeer::Action{"", true};
    return ok();
  });
  asio::io_context io;
  const auto base = fmt::format("http://127.0.0.1:{}", peer.port());
  ASSERT_FALSE(fetch(io, {"GET", base + "/1"}).error);
  auto o = fetch(io, {"GET", base + "/2"}); // sent again on a new connection
  ASSERT_FALSE(o.error) << o.error->text;
  EXPECT_EQ(o.body, "ok");
  EXPECT_EQ(peer.connections(), 2);
  EXPECT_EQ(peer.requests().size(), 3u);

  RawPeer peer2([](int conn, int req, const std::string &) {
    if (conn == 0 && req == 1) return RawPeer::Action{"", true};
    return ok();
  });
  const auto base2 = fmt::format("http://127.0.0.1:{}", peer2.port());
  ASSERT_FALSE(fetch(io, {"POST", base2 + "/zpl", "a"}).error);
  o = fetch(io, {"POST", base2 + "/zpl", "b"}); // written once: never sent again
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->text, fmt::format("Post \"{}/zpl\": EOF", base2));
  EXPECT_EQ(peer2.requests().size(), 2u);
}

TEST(ClientWire, PooledOnlyWhenNothingIsLeftUnread) {
  // The first answer of each connection, then a plain one.
  const std::string big(16384 - 42, 'b'); // with its head, exactly one TLS record
  struct Case {
    const char *name;
    std::string first;
  };
  const Case cases[] = {
      {"bytes after the answer in the same write",
       fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {:05}\r\n\r\n{}", big.size(), big) +
           "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nextra"},
      {"101 alone",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\n"},
      {"bytes after a 101",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\nframes"},
      {"Connection: upgrade on a 200",
       "HTTP/1.1 200 OK\r\nConnection: Upgrade\r\nUpgrade: x\r\nContent-Length: 2\r\n\r\nok"},
  };
  ASSERT_EQ(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {:05}\r\n\r\n", big.size()).size() +
                big.size(),
            16384u);
  for (const auto &c : cases) {
    for (const bool tls : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", c.name, tls ? "TLS" : "plain"));
      auto answer = [&](bool first) { return first ? c.first : ok("second").reply; };
      RawPeer plain([&](int conn, int req, const std::string &) {
        return RawPeer::Action{answer(conn == 0 && req == 0)};
      });
      std::atomic<int> served{0};
      qtest::TlsPeer secure([&](const qtest::TlsRequest &) { return answer(served++ == 0); });
      asio::io_context io;
      ClientRequest req{"GET", tls ? fmt::format("https://127.0.0.1:{}/", secure.port())
                                   : fmt::format("http://127.0.0.1:{}/", plain.port())};
      req.caFile = secure.caFile();
      auto o = fetch(io, req);
      ASSERT_FALSE(o.error) << o.error->text;
      // (A TLS record written after the answer's may still be on its way.)
      pause(io, std::chrono::milliseconds(20));
      o = fetch(io, req);
      ASSERT_FALSE(o.error) << o.error->text;
      EXPECT_EQ(o.body, "second");
      EXPECT_EQ(tls ? secure.connections() : plain.connections(), 2);
    }
  }
}

TEST(ClientWire, IdleConnectionThatEndedIsNotHandedOutBeforeItsWatchRuns) {
  // The peer closes its end 50 ms after answering.
  RawPeer peer([](int, int, const std::string &) {
    auto a = ok();
    a.close = true;
    a.closeAfterMs = 50;
    return a;
  });
  asio::io_context io;
  const auto url = fmt::format("http://127.0.0.1:{}/zpl", peer.port());
  ASSERT_FALSE(fetch(io, {"POST", url, "^XA^XZ"}).error);
  // The end arrives while the loop is busy; the loop then polls for readiness (queueing the idle
  // watch's completion) and runs this coroutine's next step before that completion.
  auto o = runCoro(io, [&]() -> asio::awaitable<Outcome> {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ClientRequest req{"POST", url, "^XA^XZ"};
    req.timeout = std::chrono::seconds(10);
    Outcome out;
    auto r = co_await Client::of(co_await asio::this_coro::executor).send(req);
    if (auto *e = std::get_if<ClientError>(&r)) {
      out.error = *e;
      co_return out;
    }
    out.body = (co_await std::get<ClientResponse>(r).readAll()).data;
    co_return out;
  }());
  ASSERT_FALSE(o.error) << o.error->text; // (a POST is never sent twice)
  EXPECT_EQ(o.body, "ok");
  EXPECT_EQ(peer.connections(), 2);
}
