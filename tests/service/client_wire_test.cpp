// The outbound client against a raw peer: what goes on the wire, how odd answers are read, the
// error texts by phase, the pool's rules (idle connections closed by the peer, resending), and
// proxy settings.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "client/client.hpp"
#include "client/proxy_env.hpp"
#include "http/headers.hpp"
#include "platform/lookup.hpp"
#include "support/client_fetch.hpp"
#include "support/gzip.hpp"
#include "support/http_client.hpp"
#include "support/loop.hpp"
#include "support/proxy_peer.hpp"
#include "support/raw_peer.hpp"
#include "support/tls_peer.hpp"

using namespace qnet;
using qtest::RawPeer;
using qtest::runCoro;

namespace {

using Outcome = qtest::Fetched;

// Every exchange here has a limit, so that a fault shows as a failure rather than a hang.
Outcome fetch(asio::io_context &io, ClientRequest req) {
  if (req.timeout.count() == 0) req.timeout = std::chrono::seconds(10);
  return qtest::fetch(io, req);
}

void pause(asio::io_context &io, std::chrono::milliseconds d) {
  runCoro(io, [&]() -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
    co_return true;
  }());
}

std::string firstLine(const std::string &request) {
  return request.substr(0, request.find("\r\n"));
}

RawPeer::Action act(std::string reply, bool close = true, bool reset = false) {
  RawPeer::Action a;
  a.reply = std::move(reply);
  a.close = close;
  a.reset = reset;
  return a;
}

RawPeer::Action ok(std::string body = "ok") {
  return {fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body)};
}

} // namespace

TEST(ClientWire, RequestLineHostAndBody) {
  RawPeer peer([](int, int, const std::string &) { return ok(); });
  asio::io_context io;
  const auto p = peer.port();
  struct Case {
    std::string method, url, body, wantStart;
  };
  const Case cases[] = {
      // Dot segments stay; the raw query (blanks, a lone "?") goes as written.
      {"GET", fmt::format("http://127.0.0.1:{}/a/../b", p), "", "GET /a/../b HTTP/1.1\r\n"},
      {"GET", fmt::format("http://127.0.0.1:{}/..", p), "", "GET /.. HTTP/1.1\r\n"},
      {"GET", fmt::format("http://127.0.0.1:{}/?a=b c", p), "", "GET /?a=b c HTTP/1.1\r\n"},
      {"GET", fmt::format("http://127.0.0.1:{}/x?", p), "", "GET /x? HTTP/1.1\r\n"},
      {"GET", fmt::format("http://127.0.0.1:{}", p), "", "GET / HTTP/1.1\r\n"},
      // A path that is not wholly validly escaped is re-escaped from its decoded form.
      {"GET", fmt::format("http://127.0.0.1:{}/png/a b.png", p), "",
       "GET /png/a%20b.png HTTP/1.1\r\n"},
      {"GET", fmt::format("http://127.0.0.1:{}/a%41 b", p), "", "GET /aA%20b HTTP/1.1\r\n"},
      {"GET", fmt::format("http://127.0.0.1:{}/p\"\\(x)/\xc3\xbc", p), "",
       "GET /p%22%5C%28x%29/%C3%BC HTTP/1.1\r\n"},
      {"GET", fmt::format("http://127.0.0.1:{}/%7e(x)", p), "", "GET /%7e(x) HTTP/1.1\r\n"},
      // Host as written, port included; HEAD carries its body.
      {"GET", fmt::format("http://127.0.0.1:0{}/", p), "",
       fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:0{}\r\n", p)},
      {"HEAD", fmt::format("http://127.0.0.1:{}/h", p), "abc",
       fmt::format("HEAD /h HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 3\r\n\r\nabc", p)},
      {"POST", fmt::format("http://127.0.0.1:{}/e", p), "",
       fmt::format("POST /e HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 0\r\n"
                   "Accept-Encoding: gzip\r\n\r\n",
                   p)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    const auto before = peer.requests().size();
    auto o = fetch(io, {c.method, c.url, c.body});
    ASSERT_FALSE(o.error) << o.error->text;
    ASSERT_EQ(peer.requests().size(), before + 1);
    EXPECT_TRUE(peer.requests().back().starts_with(c.wantStart)) << peer.requests().back();
  }
  // A control character never reaches the wire.
  auto o = fetch(io, {"GET", fmt::format("http://127.0.0.1:{}/a\x01", p)});
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->text, fmt::format("parse \"http://127.0.0.1:{}/a\\x01\": net/url: invalid "
                                       "control character in URL",
                                       p));
  // gzip is asked for unless the caller set its own Accept-Encoding or a Range.
  ClientRequest ranged{"GET", fmt::format("http://127.0.0.1:{}/r", p)};
  ranged.headers = {{"Range", "bytes=0-1"}};
  fetch(io, ranged);
  EXPECT_EQ(peer.requests().back().find("Accept-Encoding"), std::string::npos);
}

TEST(ClientWire, BasicCredentialsFromTheURL) {
  RawPeer peer([](int, int, const std::string &) { return ok(); });
  asio::io_context io;
  const auto p = peer.port();
  struct Case {
    std::string userinfo;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want; // the Authorization lines of the head
  };
  const Case cases[] = {
      {"user@", {}, "Authorization: Basic dXNlcjo=\r\n"},
      {"user:secret@", {}, "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"},
      {":@", {}, "Authorization: Basic Og==\r\n"},
      {"us%40er:p%3Ass@", {}, "Authorization: Basic dXNAZXI6cDpzcw==\r\n"},
      {"", {}, ""},
      // The caller's own value wins; an empty one does not count.
      {"u:p@", {{"Authorization", "Bearer x"}}, "Authorization: Bearer x\r\n"},
      {"u:p@", {{"Authorization", ""}}, "Authorization: Basic dTpw\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.userinfo);
    ClientRequest req{"GET", fmt::format("http://{}127.0.0.1:{}/", c.userinfo, p)};
    req.headers = c.headers;
    auto o = fetch(io, req);
    ASSERT_FALSE(o.error) << o.error->text;
    std::string lines;
    std::istringstream head(peer.requests().back());
    for (std::string line; std::getline(head, line);)
      if (line.starts_with("Authorization:")) lines += line + "\n";
    EXPECT_EQ(lines, c.want);
  }
}

TEST(ClientWire, CredentialsStayBehindOnARedirectToAnotherHost) {
  RawPeer peer([](int, int, const std::string &request) {
    const auto line = firstLine(request);
    const auto at = line.find("?to=");
    if (at == std::string::npos) return ok();
    const auto to = line.substr(at + 4, line.rfind(' ') - at - 4);
    return RawPeer::Action{
        fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\n\r\n", to)};
  });
  asio::io_context io;
  const auto p = peer.port();
  struct Case {
    const char *name;
    std::string url, to;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> want, unwanted; // in the second request's head
  };
  const std::string other = fmt::format("http://localhost:{}/next", p);
  const Case cases[] = {
      {"caller's credentials and cookies to another host",
       fmt::format("http://127.0.0.1:{}/", p),
       other,
       {{"Authorization", "Bearer x"}, {"Cookie", "c=1"}, {"X-Kept", "k"}},
       {"X-Kept: k"},
       {"Authorization", "Cookie"}},
      {"URL credentials to another host",
       fmt::format("http://u:p@127.0.0.1:{}/", p),
       other,
       {},
       {},
       {"Authorization"}},
      {"the new URL's own credentials",
       fmt::format("http://u:p@127.0.0.1:{}/", p),
       fmt::format("http://v:w@localhost:{}/next", p),
       {{"Authorization", "Bearer x"}},
       {"Authorization: Basic djp3"},
       {"Bearer"}},
      {"same host keeps both",
       fmt::format("http://u:p@127.0.0.1:{}/", p),
       "/next",
       {{"Cookie", "c=1"}},
       {"Authorization: Basic dTpw", "Cookie: c=1"},
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = peer.requests().size();
    ClientRequest req{"GET", c.url + "start?to=" + c.to};
    req.headers = c.headers;
    auto o = fetch(io, req);
    ASSERT_FALSE(o.error) << o.error->text;
    ASSERT_EQ(peer.requests().size(), before + 2);
    const std::string second = peer.requests().back();
    EXPECT_TRUE(second.starts_with("GET /next HTTP/1.1\r\n")) << second;
    for (const auto &w : c.want)
      EXPECT_NE(second.find(w + "\r\n"), std::string::npos) << w << "\n" << second;
    for (const auto &u : c.unwanted)
      EXPECT_EQ(second.find(u), std::string::npos) << u << "\n" << second;
  }
}

TEST(ClientWire, AnswersAsTheyCome) {
  const std::string gz = qtest::gzipText("unpacked");
  struct Case {
    const char *name;
    std::string reply;
    std::string method;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> want; // header → value ("<none>": absent)
  };
  const Case cases[] = {
      {"bare LF and a folded line",
       "HTTP/1.1 200 OK\nX-A: 1\n  2\nContent-Length: 2\n\nok",
       "GET",
       200,
       "ok",
       {{"X-A", "1 2"}}},
      {"no reason phrase", "HTTP/1.1 204\r\n\r\n", "GET", 204, "", {}},
      {"interim heads passed over",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nc",
       "GET",
       201,
       "c",
       {{"Link", "<none>"}}},
      {"chunked, trailer kept out",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 99\r\n\r\n"
       "2\r\nab\r\n1\r\nc\r\n0\r\nX-T: t\r\n\r\n",
       "GET",
       200,
       "abc",
       {{"Transfer-Encoding", "<none>"}, {"Content-Length", "<none>"}, {"X-T", "<none>"}}},
      {"gzip in any case decoded",
       fmt::format("HTTP/1.1 200 OK\r\nContent-Encoding: GZip\r\nContent-Length: {}\r\n\r\n{}",
                   gz.size(), gz),
       "GET",
       200,
       "unpacked",
       {{"Content-Encoding", "<none>"}, {"Content-Length", "<none>"}}},
      {"other codings relayed",
       "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: 3\r\n\r\nxyz",
       "GET",
       200,
       "xyz",
       {{"Content-Encoding", "deflate"}, {"Content-Length", "3"}}},
      {"gzip with no body stays",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 0\r\n\r\n",
       "GET",
       200,
       "",
       {{"Content-Encoding", "gzip"}, {"Content-Length", "0"}}},
      {"gzip to HEAD stays",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 40\r\n\r\n",
       "HEAD",
       200,
       "",
       {{"Content-Encoding", "gzip"}, {"Content-Length", "40"}}},
      {"Connection: close removed from HTTP/1.1",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 1\r\n\r\nx",
       "GET",
       200,
       "x",
       {{"Connection", "<none>"}}},
      {"HTTP/1.0 keeps it",
       "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nto the end",
       "GET",
       200,
       "to the end",
       {{"Connection", "close"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer([&](int, int, const std::string &) { return RawPeer::Action{c.reply, true}; });
    asio::io_context io;
    auto o = fetch(io, {c.method, fmt::format("http://127.0.0.1:{}/", peer.port())});
    ASSERT_FALSE(o.error) << o.error->text;
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.body, c.body);
    for (const auto &[n, v] : c.want)
      EXPECT_EQ(o.header(n), v) << n;
  }
}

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

TEST(ClientWire, RedirectIntoTheServiceRefused) {
  // selfPort stands for the port the service was reached on; the peer plays the service.
  std::string location;
  RawPeer peer([&](int, int, const std::string &) {
    return act(
        fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\n\r\n", location));
  });
  const auto p = peer.port();
  const auto other = qtest::refusingPort();
  struct Case {
    std::string location;
    bool refused;
  };
  const Case cases[] = {
      {fmt::format("http://127.0.0.1:{}/check?ip=x", p), true},
      {fmt::format("http://LocalHost.:{}/", p), true},
      {fmt::format("http://127.9.8.7:{}/", p), true},
      {fmt::format("http://[::1]:{}/", p), true},
      {fmt::format("http://0.0.0.0:{}/", p), true},
      {"/again", true}, // relative: the same host and port
      {fmt::format("http://127.0.0.1:{}/", other), false},
  };
  asio::io_context io;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.location);
    location = c.location;
    const auto before = peer.requests().size();
    ClientRequest req{"POST", fmt::format("http://127.0.0.1:{}/", p), "x"};
    req.selfPort = p;
    auto o = fetch(io, req);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(peer.requests().size(), before + 1);
    if (c.refused) {
      EXPECT_EQ(o.error->text,
                fmt::format("Post \"{}\": redirect to this service refused", c.location));
    } else {
      EXPECT_TRUE(o.error->text.ends_with("connect: connection refused")) << o.error->text;
    }
  }
  // Without a port of its own the client follows as before (here into the limit).
  location = "/again";
  auto o = fetch(io, {"GET", fmt::format("http://127.0.0.1:{}/", p)});
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->text, "Get \"/again\": stopped after 10 redirects");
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

TEST(ClientWire, Redirects) {
  RawPeer peer([](int, int, const std::string &request) {
    const auto line = firstLine(request);
    if (line.starts_with("GET /start "))
      return RawPeer::Action{"HTTP/1.1 302 Found\r\nLocation: /\xc3\xbc"
                             "ber.html\r\nContent-Length: 0\r\n\r\n"};
    if (line.starts_with("GET /bad "))
      return RawPeer::Action{"HTTP/1.1 301 Moved\r\nLocation: /%zz\r\nContent-Length: 0\r\n\r\n"};
    if (line.starts_with("GET /empty "))
      return RawPeer::Action{"HTTP/1.1 302 Found\r\nLocation:\r\nContent-Length: 4\r\n\r\nhere"};
    if (line.starts_with("GET /weird "))
      return RawPeer::Action{
          "HTTP/1.1 300 Choices\r\nLocation: /%zz\r\nContent-Length: 1\r\n\r\n3"};
    return ok(line);
  });
  asio::io_context io;
  const auto base = fmt::format("http://127.0.0.1:{}", peer.port());
  auto o = fetch(io, {"GET", base + "/start"});
  ASSERT_FALSE(o.error) << o.error->text;
  EXPECT_EQ(o.body, "GET /%C3%BCber.html HTTP/1.1");

  o = fetch(io, {"GET", base + "/empty"}); // an empty Location is no redirect
  EXPECT_EQ(o.status, 302);
  EXPECT_EQ(o.body, "here");

  for (const bool follow : {true, false}) {
    ClientRequest bad{"GET", base + "/bad"};
    bad.followRedirects = follow;
    o = fetch(io, bad);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->text, fmt::format("Get \"{}/bad\": failed to parse Location header "
                                         "\"/%zz\": parse \"/%zz\": invalid URL escape \"%zz\"",
                                         base));
  }
  ClientRequest weird{"GET", base + "/weird"};
  weird.followRedirects = false;
  o = fetch(io, weird); // other 3xx are answers like any other
  EXPECT_EQ(o.status, 300);
  EXPECT_EQ(o.body, "3");
}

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

TEST(ClientWire, ThroughAProxyFromTheEnvironment) {
  RawPeer proxy([](int, int, const std::string &request) {
    if (request.starts_with("CONNECT ")) return RawPeer::Action{"HTTP/1.1 403 Forbidden\r\n\r\n"};
    return ok(firstLine(request));
  });
  static std::string proxyURL;
  proxyURL = fmt::format("http://127.0.0.1:{}", proxy.port());
  auto env = [](const char *name) -> const char * {
    const std::string_view n(name);
    if (n == "HTTP_PROXY" || n == "https_proxy") return proxyURL.c_str();
    if (n == "HTTPS_PROXY") return ""; // empty: the lower-case one counts
    if (n == "no_proxy") return " .skip.test, 10.0.0.0/8,other.test:81";
    return nullptr;
  };
  const auto s = ProxySettings::fromEnvironment(env);
  EXPECT_TRUE(s.choose("http", "printer.test", "80"));
  EXPECT_TRUE(s.choose("https", "printer.test", "443"));
  EXPECT_FALSE(s.choose("http", "a.skip.test", "80"));
  EXPECT_TRUE(s.choose("http", "skip.test", "80")); // (".x" matches below x only)
  EXPECT_FALSE(s.choose("http", "10.1.2.3", "80"));
  EXPECT_TRUE(s.choose("http", "11.1.2.3", "80"));
  EXPECT_FALSE(s.choose("http", "other.test", "81"));
  EXPECT_TRUE(s.choose("http", "other.test", "80"));
  EXPECT_FALSE(s.choose("http", "localhost", "80"));
  EXPECT_FALSE(s.choose("http", "127.0.0.2", "80"));
  EXPECT_FALSE(s.choose("http", "::1", "80"));
  EXPECT_FALSE(ProxySettings::fromEnvironment([](const char *n) -> const char * {
                 return std::string_view(n) == "HTTP_PROXY" ? "http://\x01" : nullptr;
               }).choose("http", "printer.test", "80"));

  asio::io_context io;
  asio::use_service<Client>(io).useProxies(s);
  auto o = fetch(io, {"GET", "http://printer.test/a/../b?q"});
  ASSERT_FALSE(o.error) << o.error->text;
  EXPECT_EQ(o.body, "GET http://printer.test/a/../b?q HTTP/1.1");
  o = fetch(io, {"GET", "https://printer.test/"});
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->text, "Get \"https://printer.test/\": Forbidden");

  // International names reach the proxy in their ASCII form, in the request line and Host.
  for (const char *url : {"http://\xc3\xbc:8080/x", "http://%C3%9C:8080/x"}) {
    o = fetch(io, {"GET", url});
    ASSERT_FALSE(o.error) << o.error->text;
    EXPECT_EQ(o.body, "GET http://xn--tda:8080/x HTTP/1.1");
    EXPECT_NE(proxy.requests().back().find("\r\nHost: xn--tda:8080\r\n"), std::string::npos)
        << proxy.requests().back();
  }
  o = fetch(io, {"GET", "http://\xc3\xbc-/"});
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->text, "Get \"http://%C3%BC-/\": idna: invalid label \"\xc3\xbc-\"");
}

namespace {

// Proxy settings as these variables would give them.
ProxySettings settingsOf(std::map<std::string, std::string> vars) {
  static std::map<std::string, std::string> env;
  env = std::move(vars);
  return ProxySettings::fromEnvironment([](const char *n) -> const char * {
    const auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

} // namespace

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

TEST(ClientWire, InterimHeadsAreBounded) {
  for (const int n : {5, 6}) {
    SCOPED_TRACE(n);
    std::string reply;
    for (int i = 0; i < n; ++i)
      reply += "HTTP/1.1 100 Continue\r\n\r\n";
    reply += "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    RawPeer peer([&](int, int, const std::string &) { return RawPeer::Action{reply, true}; });
    asio::io_context io;
    const auto url = fmt::format("http://127.0.0.1:{}/", peer.port());
    auto o = fetch(io, {"GET", url});
    if (n == 5) {
      ASSERT_FALSE(o.error) << o.error->text;
      EXPECT_EQ(o.body, "ok");
      continue;
    }
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->text, fmt::format("Get \"{}\": net/http: HTTP/1.x transport connection "
                                         "broken: net/http: too many 1xx informational responses",
                                         url));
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

TEST(ClientWire, ProxiesOfEachKind) {
  RawPeer target([](int, int, const std::string &request) { return ok(firstLine(request)); });
  RawPeer httpProxy([](int, int, const std::string &request) { return ok(request); });
  asio::io_context io;
  auto &client = asio::use_service<Client>(io);

  // IPv4 written as IPv6 is loopback (never proxied) and matches IPv4 rules.
  auto s = settingsOf({{"HTTP_PROXY", fmt::format("127.0.0.1:{}", httpProxy.port())},
                       {"NO_PROXY", "10.0.0.0/8,192.168.1.2"}});
  EXPECT_FALSE(s.choose("http", "::ffff:127.0.0.1", "80"));
  EXPECT_FALSE(s.choose("http", "::ffff:10.1.2.3", "80"));
  EXPECT_FALSE(s.choose("http", "::ffff:192.168.1.2", "80"));
  EXPECT_TRUE(s.choose("http", "::ffff:192.168.1.3", "80"));
  client.useProxies(s);
  auto o = fetch(io, {"GET", fmt::format("http://[::ffff:127.0.0.1]:{}/m", target.port())});
  ASSERT_FALSE(o.error) << o.error->text;
  EXPECT_EQ(o.body, "GET /m HTTP/1.1");
  EXPECT_TRUE(httpProxy.requests().empty());

  // The proxy URL's user information, decoded, as Basic credentials.
  client.useProxies(settingsOf(
      {{"HTTP_PROXY", fmt::format("http://us%40er:p%3Ass@127.0.0.1:{}", httpProxy.port())}}));
  o = fetch(io, {"GET", "http://printer.test/a"});
  ASSERT_FALSE(o.error) << o.error->text;
  EXPECT_TRUE(o.body.starts_with("GET http://printer.test/a HTTP/1.1\r\n")) << o.body;
  EXPECT_NE(o.body.find("\r\nProxy-Authorization: Basic dXNAZXI6cDpzcw==\r\n"), std::string::npos)
      << o.body;

  // SOCKS5: host names go to the proxy as they are, with or without "h".
  struct Case {
    std::string url, user, pass;
    std::uint8_t reply;
    std::string want, asked; // want: the body, or the error after `Get "URL": `
  };
  const Case cases[] = {
      {"socks5://127.0.0.1:{}", "", "", 0, "GET /s HTTP/1.1", "socks5 printer.test:80"},
      {"socks5h://u:p@127.0.0.1:{}", "u", "p", 0, "GET /s HTTP/1.1", "socks5 printer.test:80 u:p"},
      {"socks5://u@127.0.0.1:{}", "u", "", 0, "GET /s HTTP/1.1", "socks5 printer.test:80 u:"},
      {"socks5://u:wrong@127.0.0.1:{}", "u", "p", 0,
       "socks connect tcp 127.0.0.1:{}->printer.test:80: username/password authentication failed",
       ""},
      {"socks5://127.0.0.1:{}", "u", "p", 0,
       "socks connect tcp 127.0.0.1:{}->printer.test:80: no acceptable authentication methods", ""},
      {"socks5://127.0.0.1:{}", "", "", 5,
       "socks connect tcp 127.0.0.1:{}->printer.test:80: unknown error connection refused",
       "socks5 printer.test:80"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url + " " + c.want);
    qtest::ProxyPeer::Options po;
    po.kind = qtest::ProxyPeer::Kind::Socks5;
    po.user = c.user;
    po.pass = c.pass;
    po.socksReply = c.reply;
    po.target = target.port();
    qtest::ProxyPeer socks(po);
    client.useProxies(settingsOf({{"HTTP_PROXY", fmt::format(fmt::runtime(c.url), socks.port())}}));
    o = fetch(io, {"GET", "http://printer.test/s"});
    const auto want = fmt::format(fmt::runtime(c.want), socks.port());
    if (c.want.starts_with("GET")) {
      ASSERT_FALSE(o.error) << o.error->text;
      EXPECT_EQ(o.body, want);
    } else {
      ASSERT_TRUE(o.error);
      EXPECT_EQ(o.error->text, "Get \"http://printer.test/s\": " + want);
    }
    const auto asked = socks.asked();
    EXPECT_EQ(asked.empty() ? "" : asked.front(), c.asked);
  }
}
