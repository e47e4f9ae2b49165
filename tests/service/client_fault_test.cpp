// The outbound client against a raw peer that fails: the error texts by phase, the bounds of
// chunk framing, and a slow name lookup that holds up only its own exchange.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "client/client.hpp"
#include "platform/lookup.hpp"
#include "support/client_wire.hpp"
#include "support/raw_peer.hpp"

using namespace qnet;
using namespace qtest::wire;
using qtest::RawPeer;
using qtest::runCoro;

TEST(ClientWire, ErrorTextsByPhase) {
  struct Case {
    const char *name;
    RawPeer::Action action;
    std::string want; // after `Get "URL": `; "{local}" and "{remote}" stand for the addresses
    bool afterHead = false;
  };
  const Case cases[] = {
      {"closed before any byte", act(""), "EOF"},
      {"head cut short", act("HTTP/1.1 200 OK\r\nContent-Le"),
       "net/http: HTTP/1.x transport connection broken: unexpected EOF"},
      {"not HTTP", act("hello\r\n\r\n"),
       "net/http: HTTP/1.x transport connection broken: malformed HTTP response \"hello\""},
      {"two-digit status", act("HTTP/1.1 20 OK\r\n\r\n"),
       "net/http: HTTP/1.x transport connection broken: malformed HTTP status code \"20\""},
      {"bad version", act("HTTP/1.10 200 OK\r\n\r\n"),
       "net/http: HTTP/1.x transport connection broken: malformed HTTP version \"HTTP/1.10\""},
      {"reset", act("", false, true), "read tcp {local}->{remote}: read: connection reset by peer"},
      {"body cut short", act("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), "unexpected EOF",
       true},
      {"bad chunk", act("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"),
       "malformed chunked encoding", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer([&](int, int, const std::string &) { return c.action; });
    asio::io_context io;
    const std::string url = fmt::format("http://127.0.0.1:{}/", peer.port());
    auto o = fetch(io, {"GET", url});
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->afterHead, c.afterHead);
    std::string want = c.afterHead ? c.want : fmt::format("Get \"{}\": {}", url, c.want);
    if (auto at = want.find("{local}"); at != std::string::npos) {
      const auto pre = want.substr(0, at) + "127.0.0.1:";
      EXPECT_TRUE(o.error->text.starts_with(pre)) << o.error->text;
      EXPECT_TRUE(o.error->text.ends_with(
          fmt::format("->127.0.0.1:{}: read: connection reset by peer", peer.port())))
          << o.error->text;
      continue;
    }
    EXPECT_EQ(o.error->text, want);
  }

  asio::io_context io;
  const std::pair<std::string, std::string> dial[] = {
      {"http://127.0.0.1:70000/", "dial tcp: address 70000: invalid port"},
      // A user name stays escaped beside the masked password.
      {"http://us%40er:p%3Ass@127.0.0.1:70000/", "<masked>"},
      {"http://127.1/", "dial tcp: lookup 127.1: no such host"},
      {"http://192.168.001.010/", "dial tcp: lookup 192.168.001.010: no such host"},
      {"http://0x7f.1:80/", "dial tcp: lookup 0x7f.1: no such host"},
      // A name with no ASCII form is looked up nowhere.
      {"http://%C3%BC-/", "dial tcp: lookup \xc3\xbc-: no such host"},
      {"http://a.%E2%98%83/", "dial tcp: lookup a.\xe2\x98\x83: no such host"},
      {"http://127.0.0.1:/x#", "<refused>"},
  };
  for (const auto &[url, want] : dial) {
    SCOPED_TRACE(url);
    auto o = fetch(io, {"GET", url});
    ASSERT_TRUE(o.error);
    if (want == "<masked>") {
      EXPECT_EQ(o.error->text, "Get \"http://us%40er:***@127.0.0.1:70000/\": dial tcp: address "
                               "70000: invalid port");
      continue;
    }
    if (want == "<refused>") {
      // An empty port and an empty fragment are not written back.
      EXPECT_TRUE(o.error->text.starts_with("Get \"http://127.0.0.1/x\": dial tcp 127.0.0.1:80: "))
          << o.error->text;
      continue;
    }
    EXPECT_EQ(o.error->text, fmt::format("Get \"{}\": {}", url, want));
  }
}

TEST(ClientWire, ChunkFramingBounds) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string bigTrailer = "X-T: " + std::string(20'000, 't') + "\r\n";
  struct Case {
    const char *name;
    std::string reply; // sent after the head; the connection then stays open
    std::string want;  // the body, or the body read's failure
    bool fails;
  };
  const Case cases[] = {
      {"endless chunk line", std::string(std::size_t{64} * 1024, 'f'), "malformed chunked encoding",
       true},
      {"long line after a chunk", "1\r\nx\r\n" + std::string(5000, '0'),
       "malformed chunked encoding", true},
      {"long extension in a whole line", "1;" + std::string(5000, 'e') + "\r\nx\r\n0\r\n\r\n",
       "malformed chunked encoding", true},
      {"long extension on the last chunk", "0;" + std::string(5000, 'e') + "\r\n\r\n",
       "malformed chunked encoding", true},
      {"endless trailer", "1\r\nx\r\n0\r\nX-T: " + std::string(std::size_t{1} << 20, 't'),
       "net/http: server response headers exceeded 1048576 bytes; aborted", true},
      {"a 20 KiB trailer", "1\r\nx\r\n0\r\n" + bigTrailer + "\r\n", "x", false},
      {"a line of 4 KiB", "1;" + std::string(4000, 'e') + "\r\ny\r\n0\r\n\r\n", "y", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer([&](int, int, const std::string &) { return act(head + c.reply, false); });
    asio::io_context io;
    ClientRequest req{"GET", fmt::format("http://127.0.0.1:{}/", peer.port())};
    req.timeout = std::chrono::seconds(3); // (a fault shows as the time limit's text)
    auto o = fetch(io, req);
    if (c.fails) {
      ASSERT_TRUE(o.error);
      EXPECT_TRUE(o.error->afterHead);
      EXPECT_EQ(o.error->text, c.want);
    } else {
      ASSERT_FALSE(o.error) << o.error->text;
      EXPECT_EQ(o.body, c.want);
    }
  }
}

TEST(ClientWire, SlowNameHoldsUpOnlyItsOwnExchange) {
  RawPeer peer([](int, int, const std::string &) { return ok("fast"); });
  // "slow.test" hangs until released (or 10 s); every other name is the peer at once.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
  };
  auto gate = std::make_shared<Gate>(); // (the lookup thread may outlive this test)
  auto guard = substituteResolver([gate](const std::string &host, const std::string &port) {
    if (host == "slow.test") {
      std::unique_lock lock(gate->m);
      gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->released; });
    }
    LookupResult r;
    r.endpoints.emplace_back(asio::ip::make_address("127.0.0.1"),
                             static_cast<unsigned short>(std::stoi(port)));
    return r;
  });
  asio::io_context io;
  std::vector<std::string> order; // which exchange ended first, and how
  auto one = [&](std::string name, std::chrono::milliseconds limit) -> asio::awaitable<void> {
    ClientRequest req{"GET", fmt::format("http://{}:{}/", name, peer.port())};
    req.timeout = limit;
    auto &client = Client::of(co_await asio::this_coro::executor);
    auto r = co_await client.send(req);
    if (auto *e = std::get_if<ClientError>(&r)) {
      order.push_back(name + ": " + e->text);
    } else {
      auto whole = co_await std::get<ClientResponse>(r).readAll();
      order.push_back(name + ": " + whole.data);
    }
  };
  asio::co_spawn(io, one("slow.test", std::chrono::milliseconds(1500)), asio::detached);
  asio::co_spawn(io, one("fast.test", std::chrono::seconds(10)), asio::detached);
  asio::co_spawn(io, one("other.test", std::chrono::seconds(10)), asio::detached);
  while (order.size() < 3) // (kept connections keep the loop busy: no run() to the end)
    io.run_one();
  {
    const std::lock_guard lock(gate->m);
    gate->released = true;
  }
  gate->cv.notify_all();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_TRUE(order[0].ends_with(".test: fast")) << order[0];
  EXPECT_TRUE(order[1].ends_with(".test: fast")) << order[1];
  EXPECT_EQ(order[2],
            fmt::format("slow.test: Get \"http://slow.test:{}/\": context deadline exceeded "
                        "(Client.Timeout exceeded while awaiting headers)",
                        peer.port()));
  // A name given up holds up no later lookup either.
  auto o = fetch(io, {"GET", fmt::format("http://after.test:{}/", peer.port())});
  ASSERT_FALSE(o.error) << o.error->text;
  EXPECT_EQ(o.body, "fast");
}
