// The outbound client against our own server: redirects, no-follow, gzip, HEAD, backpressure.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <tuple>

#include "client/client.hpp"
#include "server/server.hpp"
#include "support/client_fetch.hpp"
#include "support/gzip.hpp"
#include "support/http_client.hpp"
#include "support/loop.hpp"

using namespace qnet;
using qtest::runCoro;

namespace {

std::atomic<std::uint64_t> bigSent{0};

asio::awaitable<void> peer(ResponseWriter &w, Request &r) {
  const std::string &p = r.path;
  if (p.starts_with("/r/")) {
    const int n = std::stoi(p.substr(3));
    if (n > 0) {
      w.header().set("Location", fmt::format("/r/{}", n - 1));
      w.writeHeader(302);
      co_await w.write("redirect body");
    } else {
      co_await w.write("end");
    }
  } else if (p == "/s301" || p == "/s302" || p == "/s303" || p == "/s307" || p == "/s308") {
    w.header().set("Location", "echo?from=" + p.substr(2));
    w.writeHeader(std::stoi(p.substr(2)));
  } else if (p == "/echo") {
    const std::string body = (co_await r.body.readAll()).data;
    auto value = [&](std::string_view n) {
      const auto *v = r.headers.get(n);
      return v ? *v : std::string("-");
    };
    const std::string text =
        fmt::format("{} {} body={} ct={} ae={} cl={} accept={} expect={}", r.method, r.target, body,
                    value("Content-Type"), value("Accept-Encoding"), value("Content-Length"),
                    r.headers.has("Accept"), r.headers.has("Expect"));
    co_await w.write(text);
  } else if (p == "/slowsum") { // reads only after a pause, then tells what it got
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    co_await t.async_wait(asio::use_awaitable);
    const auto body = co_await r.body.readAll();
    co_await w.write(fmt::format("{} {}", body.data.size(), std::hash<std::string>{}(body.data)));
  } else if (p == "/noloc") {
    w.writeHeader(302);
    co_await w.write("final");
  } else if (p == "/gzip") {
    w.header().set("Content-Encoding", "gzip");
    w.header().set("Pragma", "no-cache");
    co_await w.write(qtest::gzipText(std::string(5000, 'z')));
  } else if (p == "/bomb") { // a few KiB that inflate to 8 MiB
    static const std::string packed = qtest::gzipText(std::string(std::size_t{8} << 20, '\0'));
    w.header().set("Content-Encoding", "gzip");
    co_await w.write(packed);
  } else if (p == "/mib") {
    co_await w.write(std::string(std::size_t{1} << 20, 'm'));
  } else if (p == "/big") {
    const std::string piece(std::size_t{64} * 1024, 'b');
    for (int i = 0; i < 1024; ++i) { // 64 MiB
      if (!co_await w.write(piece)) break;
      bigSent += piece.size();
    }
  } else {
    co_await w.write(std::string(100, 'x'));
  }
}

class ClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    ServerOptions o;
    o.port = 0;
    o.addresses = {"127.0.0.1"};
    o.threads = 1;
    server_ = std::make_unique<Server>(o, peer);
    ASSERT_TRUE(server_->listen().ok());
    server_->start();
  }
  [[nodiscard]] std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", server_->port(), path);
  }
  // Sends and reads the whole body.
  qtest::Fetched fetch(const ClientRequest &req) { return qtest::fetch(io_, req); }
  static std::string header(const qtest::Fetched &o, std::string_view n) { return o.header(n); }

  asio::io_context io_;
  std::unique_ptr<Server> server_;
};

} // namespace

TEST_F(ClientTest, RedirectMethodRules) {
  struct Case {
    const char *path;
    const char *method;
    const char *wantStart;
  };
  const Case cases[] = {
      {"/s301", "POST", "GET /echo?from=301 body= ct=text/x ae=gzip cl=- "},
      {"/s302", "PUT", "GET /echo?from=302 body= ct=text/x ae=gzip cl=- "},
      {"/s303", "POST", "GET /echo?from=303 body= ct=text/x ae=gzip cl=- "},
      {"/s307", "POST", "POST /echo?from=307 body=abc ct=text/x ae=gzip cl=3 "},
      {"/s308", "PUT", "PUT /echo?from=308 body=abc ct=text/x ae=gzip cl=3 "},
      {"/s301", "HEAD", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    ClientRequest req{c.method, url(c.path), "abc", {{"Content-Type", "text/x"}}};
    auto o = fetch(req);
    ASSERT_FALSE(o.error) << o.error->text;
    EXPECT_EQ(o.status, 200);
    EXPECT_TRUE(o.body.starts_with(c.wantStart)) << c.path << " " << c.method << ": " << o.body;
    EXPECT_TRUE(o.finalURL.ends_with("/echo?from=" + std::string(c.path + 2)));
  }
}

TEST_F(ClientTest, BodyLargerThanTheSocketTakesArrivesWhole) {
  // The peer reads late: the client's sends fill the socket and stop part-way; the rest must
  // follow in order.
  std::string body;
  body.reserve(16'000'000);
  for (std::size_t i = 0; i < 16'000'000; ++i)
    body.push_back(static_cast<char>(i % 251));
  auto o = fetch({"POST", url("/slowsum"), body});
  ASSERT_FALSE(o.error) << o.error->text;
  EXPECT_EQ(o.body, fmt::format("{} {}", body.size(), std::hash<std::string>{}(body)));
}

TEST_F(ClientTest, RedirectLimitAndNoFollow) {
  auto o = fetch({"GET", url("/r/9")});
  ASSERT_FALSE(o.error);
  EXPECT_EQ(o.body, "end");
  EXPECT_EQ(o.finalURL, url("/r/0"));

  o = fetch({"GET", url("/r/10")});
  ASSERT_TRUE(o.error);
  // (The URL quoted is the last answer's Location as it stood.)
  EXPECT_EQ(o.error->text, "Get \"/r/0\": stopped after 10 redirects");

  ClientRequest nf{"GET", url("/r/3")};
  nf.followRedirects = false;
  o = fetch(nf);
  EXPECT_EQ(o.status, 302);
  EXPECT_EQ(header(o, "Location"), "/r/2");
  EXPECT_EQ(o.body, "redirect body");

  o = fetch({"GET", url("/noloc")}); // a redirect without Location is final
  EXPECT_EQ(o.status, 302);
  EXPECT_EQ(o.body, "final");
}

TEST_F(ClientTest, RequestShape) {
  auto o = fetch({"POST",
                  url("/echo"),
                  "k=v",
                  {{"Content-Type", "application/x-www-form-urlencoded;charset=utf-8"}}});
  EXPECT_EQ(o.body,
            "POST /echo body=k=v ct=application/x-www-form-urlencoded;charset=utf-8 ae=gzip cl=3 "
            "accept=false expect=false");
  o = fetch({"DELETE", url("/echo")});
  EXPECT_EQ(o.body, "DELETE /echo body= ct=- ae=gzip cl=- accept=false expect=false");
}

TEST_F(ClientTest, GzipOnlyWhenAsked) {
  ClientRequest req{"GET", url("/gzip")};
  req.gzip = true;
  auto o = fetch(req);
  ASSERT_FALSE(o.error) << o.error->text;
  EXPECT_EQ(o.body, std::string(5000, 'z'));
  EXPECT_EQ(header(o, "Content-Encoding"), "<none>");
  EXPECT_EQ(header(o, "Content-Length"), "<none>");
  EXPECT_EQ(header(o, "Cache-Control"), "no-cache");
  req.gzip = false;
  o = fetch(req);
  EXPECT_EQ(header(o, "Content-Encoding"), "gzip");
  EXPECT_NE(o.body, std::string(5000, 'z'));
  req.url = url("/echo");
  req.gzip = true;
  EXPECT_TRUE(fetch(req).body.find("ae=gzip") != std::string::npos);
}

// Answers read one after another on a loop reuse its storage for their fields: each shows its
// own fields only, as one read on a fresh loop does.
TEST_F(ClientTest, EachAnswerHasOnlyItsOwnFields) {
  auto names = [](const qtest::Fetched &o) {
    std::vector<std::string> n;
    for (const auto &field : o.headers)
      n.push_back(field.first);
    return n;
  };
  ClientRequest plain{"GET", url("/x")};
  asio::io_context fresh;
  const auto alone = names(qtest::fetch(fresh, plain));
  for (const char *before : {"/gzip", "/r/2", "/s303"}) {
    auto o = fetch({"GET", url(before)});
    ASSERT_FALSE(o.error) << before;
    o = fetch(plain);
    EXPECT_EQ(names(o), alone) << "after " << before;
    EXPECT_EQ(header(o, "Content-Length"), "100") << "after " << before;
  }
}

// Requests made one after another in the loop's storage: each sends only its own parts, and
// what it leaves unset is as in a new request (redirects followed, gzip asked for).
TEST_F(ClientTest, EachRequestInTheLoopsStorageSendsOnlyItsOwn) {
  auto send = [&](const std::function<void(ClientRequest &)> &fill) {
    return runCoro(io_, [&]() -> asio::awaitable<std::string> {
      auto &client = Client::of(co_await asio::this_coro::executor);
      auto req = client.request();
      fill(*req);
      auto r = co_await client.send(std::move(req));
      if (auto *e = std::get_if<ClientError>(&r)) co_return "error: " + e->text;
      auto &resp = std::get<ClientResponse>(r);
      const auto body = co_await resp.readAll();
      co_return fmt::format("{} {}", resp.status(), body.data);
    }());
  };
  const auto echo = [&](ClientRequest &r) { r.url = url("/echo"); };
  const std::string plain = "200 GET /echo body= ct=- ae=gzip cl=- accept=false expect=false";
  EXPECT_EQ(send(echo), plain);
  EXPECT_EQ(send([&](ClientRequest &r) {
              r.method = "POST";
              r.url = url("/echo");
              r.body = std::string(100, 'b');
              r.headers = {{"Accept", "x"}, {"Content-Type", "t/x"}};
              r.gzip = false;
            }),
            "200 POST /echo body=" + std::string(100, 'b') +
                " ct=t/x ae=- cl=100 accept=true expect=false");
  EXPECT_EQ(send([&](ClientRequest &r) {
              r.url = url("/s302");
              r.followRedirects = false;
            }),
            "302 ");
  EXPECT_EQ(send(echo), plain);
  EXPECT_EQ(send([&](ClientRequest &r) { r.url = url("/s302"); }),
            "200 GET /echo?from=302 body= ct=- ae=gzip cl=- accept=false expect=false");
}

TEST_F(ClientTest, HeadHasNoBody) {
  auto o = fetch({"HEAD", url("/x")});
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(header(o, "Content-Length"), "100");
  EXPECT_EQ(o.body, "");
}

TEST_F(ClientTest, ErrorTexts) {
  auto o = fetch({"GET", "http://127.0.0.1:-1/"});
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->text, "parse \"http://127.0.0.1:-1/\": invalid port \":-1\" after host");
  o = fetch({"POST", "ftp://127.0.0.1/x"});
  EXPECT_EQ(o.error->text, "Post \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
  o = fetch({"GET", "http:///x"});
  EXPECT_EQ(o.error->text, "Get \"http:///x\": http: no Host in request URL");
  const auto refused = qtest::refusingPort();
  o = fetch({"GET", fmt::format("http://u:secret@127.0.0.1:{}/", refused)});
  EXPECT_EQ(o.error->text, fmt::format("Get \"http://u:***@127.0.0.1:{0}/\": dial tcp "
                                       "127.0.0.1:{0}: connect: connection refused",
                                       refused));
}

TEST_F(ClientTest, SlowReaderPausesTheTransfer) {
  bigSent = 0;
  auto total = runCoro(io_, [&]() -> asio::awaitable<std::uint64_t> {
    ClientRequest req{"GET", url("/big")};
    auto &client = Client::of(co_await asio::this_coro::executor);
    auto r = co_await client.send(req);
    auto &resp = std::get<ClientResponse>(r);
    std::uint64_t got = (co_await resp.read()).data.size();
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await t.async_wait(asio::use_awaitable);
    // The peer is held back by the kernel's buffers and our pause, far short of 64 MiB.
    EXPECT_LT(bigSent.load(), 24u << 20);
    for (;;) {
      auto p = co_await resp.read();
      if (p.end || p.error) break;
      got += p.data.size();
    }
    co_return got;
  }());
  EXPECT_EQ(total, 64u << 20);
}

TEST_F(ClientTest, DecodedPiecesAndHeldBodyStayBounded) {
  // A small compressed piece is inflated a bounded step at a time, not whole.
  auto [pieces, largest, total] =
      runCoro(io_, [&]() -> asio::awaitable<std::tuple<int, std::size_t, std::size_t>> {
        auto &client = Client::of(co_await asio::this_coro::executor);
        const ClientRequest req{"GET", url("/bomb")}; // (named: a temporary here trips GCC 12)
        auto r = co_await client.send(req);
        auto &resp = std::get<ClientResponse>(r);
        int n = 0;
        std::size_t most = 0;
        std::size_t sum = 0;
        for (;;) {
          auto p = co_await resp.read();
          EXPECT_FALSE(p.error);
          if (p.end || p.error) break;
          ++n;
          most = std::max(most, p.data.size());
          sum += p.data.size();
        }
        co_return std::tuple{n, most, sum};
      }());
  EXPECT_EQ(total, std::size_t{8} << 20);
  EXPECT_LE(largest, std::size_t{64} << 10);
  EXPECT_GE(pieces, 128);

  // readAll stops at its cap without holding (or reserving) more than the cap.
  const std::size_t cap = 100'000;
  auto [size, capacity, truncated] =
      runCoro(io_, [&]() -> asio::awaitable<std::tuple<std::size_t, std::size_t, bool>> {
        auto &client = Client::of(co_await asio::this_coro::executor);
        const ClientRequest req{"GET", url("/mib")};
        auto r = co_await client.send(req);
        auto whole = co_await std::get<ClientResponse>(r).readAll(cap);
        co_return std::tuple{whole.data.size(), whole.data.capacity(), whole.truncated};
      }());
  EXPECT_TRUE(truncated);
  EXPECT_EQ(size, cap);
  EXPECT_LE(capacity, cap);
}
