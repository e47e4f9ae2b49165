// The server's framing and its answers to bad requests, over real loopback sockets.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "server/server.hpp"
#include "support/http_client.hpp"

using namespace qnet;
using qtest::RawConn;

namespace {

// A server whose handler writes ?n= bytes of "x" (or the body it got), with ?ct= as type.
class ServerTest : public ::testing::Test {
protected:
  void SetUp() override { startWith({}); }
  void startWith(ServerOptions opt) {
    opt.port = 0;
    opt.addresses = {"127.0.0.1"};
    opt.threads = 2;
    server_ =
        std::make_unique<Server>(opt, [](ResponseWriter &w, Request &r) -> asio::awaitable<void> {
          std::size_t n = 0;
          if (r.rawQuery.starts_with("n=")) n = std::stoul(r.rawQuery.substr(2));
          if (r.rawQuery == "close") w.header().set("Connection", "close");
          if (r.rawQuery == "echo") {
            auto body = co_await r.body.readAll();
            const std::string text = body.error ? "error: " + *body.error : body.data;
            co_await w.write(text);
            co_return;
          }
          if (r.rawQuery.starts_with("status=")) {
            w.writeHeader(std::stoi(r.rawQuery.substr(7)));
            co_return;
          }
          if (r.rawQuery == "204") {
            w.writeHeader(204);
            co_return;
          }
          if (r.rawQuery == "304") { // what a 304 must not carry is dropped
            w.header().set("Content-Type", "text/html");
            w.header().set("Content-Length", "12");
            w.header().set("ETag", "\"v1\"");
            w.writeHeader(304);
            co_return;
          }
          if (r.rawQuery == "gz") { // an encoded body is not sniffed
            w.header().set("Content-Encoding", "gzip");
            co_await w.write("\x1f\x8b\x08 not really");
            co_return;
          }
          const std::string chunk(std::min<std::size_t>(n, 1000), 'x');
          while (n > 0) {
            const auto k = std::min(n, chunk.size());
            co_await w.write(std::string_view(chunk).substr(0, k));
            n -= k;
          }
        });
    ASSERT_FALSE(server_->listen());
    server_->start();
  }
  [[nodiscard]] std::uint16_t port() const { return server_->port(); }
  std::unique_ptr<Server> server_;
};

std::string get(std::string_view target, std::string_view version = "1.1",
                std::string_view extra = "") {
  return fmt::format("GET {} HTTP/{}\r\nHost: x\r\n{}\r\n", target, version, extra);
}

} // namespace

TEST_F(ServerTest, LengthUpTo2048ChunkedBeyond) {
  RawConn c(port());
  c.send(get("/?n=2048"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Content-Length"), "2048");
  EXPECT_FALSE(r->chunked);
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8"); // sniffed
  EXPECT_TRUE(r->has("Date"));
  EXPECT_FALSE(r->has("Server"));
  c.send(get("/?n=2049")); // same connection: keep-alive
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has("Content-Length"));
  EXPECT_TRUE(r->chunked);
  EXPECT_EQ(r->body.size(), 2049u);
  c.send(get("/?n=0"));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Content-Length"), "0");
  EXPECT_FALSE(r->has("Content-Type"));
}

TEST_F(ServerTest, StatusLines) {
  const std::pair<std::string, std::string> rows[] = {
      {get("/?status=418", "1.1", "Connection: close\r\n"), "HTTP/1.1 418 I'm a teapot\r\n"},
      {get("/?status=599", "1.1", "Connection: close\r\n"), "HTTP/1.1 599 status code 599\r\n"},
      {get("/?status=200", "1.0"), "HTTP/1.0 200 OK\r\n"},
  };
  for (const auto &[request, line] : rows) {
    SCOPED_TRACE(request);
    RawConn c(port());
    c.send(request);
    EXPECT_TRUE(c.readAll().starts_with(line));
  }
}

TEST_F(ServerTest, ReplyLargerThanTheSocketTakesGoesOutWhole) {
  // The caller reads only after a while: the server's sends fill the socket and stop part-way
  // through a piece; the rest must follow in order, and the connection stay usable.
  RawConn c(port());
  constexpr std::size_t n = 16'000'000;
  c.send(get(fmt::format("/?n={}", n)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->complete);
  EXPECT_EQ(r->body.size(), n);
  EXPECT_EQ(r->body.find_first_not_of('x'), std::string::npos);
  c.send(get("/?n=3"));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "xxx");
}

TEST_F(ServerTest, Http10) {
  { // no keep-alive asked: closed after the reply
    RawConn c(port());
    c.send("GET /?n=10 HTTP/1.0\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, 10);
    EXPECT_EQ(r->header("Content-Length"), "10");
    EXPECT_TRUE(c.peerClosed());
  }
  { // keep-alive asked, long body: no chunking for 1.0, the close ends the body
    RawConn c(port());
    c.send("GET /?n=5000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    const std::string all = c.readAll();
    EXPECT_EQ(all.find("Transfer-Encoding"), std::string::npos);
    EXPECT_EQ(all.find("Content-Length"), std::string::npos);
    EXPECT_TRUE(all.ends_with(std::string(5000, 'x')));
  }
  { // keep-alive asked, short body: kept open and said so
    RawConn c(port());
    c.send("GET /?n=3 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "keep-alive");
    c.send("GET /?n=4 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "xxxx");
  }
}

TEST_F(ServerTest, HeadAnd204HaveNoBody) {
  RawConn c(port());
  c.send("HEAD /?n=100 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.read(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Content-Length"), "100");
  c.send(get("/?204"));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_FALSE(r->has("Content-Length"));
  EXPECT_EQ(r->body, "");
  c.send(get("/?n=1")); // the connection is still in step
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "x");
}

TEST_F(ServerTest, ConnectionClose) {
  RawConn a(port());
  a.send(get("/?n=1", "1.1", "Connection: close\r\n"));
  auto r = a.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(a.peerClosed());
  RawConn b(port());
  b.send(get("/?close"));
  r = b.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(b.peerClosed());
}

TEST_F(ServerTest, StarTargets) {
  RawConn c(port());
  c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Length"), "0");
}

TEST_F(ServerTest, BadRequests) {
  struct Case {
    std::string raw;
    int status;
  };
  const std::string bigField = "X-Big: " + std::string(std::size_t{70} * 1024, 'a') + "\r\n";
  std::string hugeHead;
  for (int i = 0; i < 40; ++i)
    hugeHead += fmt::format("X-{}: {}\r\n", i, std::string(30000, 'b'));
  // Fields are held as records of their own: many tiny ones cost far more memory than bytes.
  std::string manySmall;
  for (int i = 0; i < 10000; ++i)
    manySmall += fmt::format("X-Header-{}: value-{}\r\n", i, i);
  std::string manyTiny;
  for (int i = 0; i < 20000; ++i)
    manyTiny += "a:b\r\n";
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\n\r\n", 400},              // no Host
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400}, // malformed escape
      {"GET nopath HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\n" + bigField + "\r\n", 200}, // one large field is fine
      {"GET / HTTP/1.1\r\nHost: x\r\n" + hugeHead + "\r\n", 431}, // block over 1 MiB
      {"GET / HTTP/1.1\r\nHost: x\r\n" + manySmall + "\r\n", 200},
      {"GET / HTTP/1.1\r\nHost: x\r\n" + manyTiny + "\r\n", 431}, // 100 KB, 20,000 fields
  };
  for (const auto &c : cases) {
    RawConn conn(port());
    conn.send(c.raw);
    auto r = conn.read();
    ASSERT_TRUE(r) << c.raw.substr(0, 40);
    EXPECT_EQ(r->status, c.status) << c.raw.substr(0, 40);
    if (c.status != 200) {
      EXPECT_TRUE(conn.peerClosed());
    }
  }
}

// A caller that sends its whole request before reading still gets the reply when the server
// ends the connection without reading it all: what still comes is read and dropped for a while,
// rather than the connection being reset under the caller's send (which then failed).
TEST_F(ServerTest, ClosingWhileTheCallerStillSendsKeepsTheReply) {
  const std::string rest(std::size_t{12} << 20, 'r'); // more than the socket buffers hold
  struct Case {
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"POST /?n=2 HTTP/1.1\r\nHost: x\r\nContent-Length: 12582912\r\n\r\n", 200}, // unread
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n", 413},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Long: ", 431}, // a head that never ends
  };
  for (const auto &c : cases) {
    RawConn conn(port());
    conn.send(c.head + rest);
    auto r = conn.read();
    ASSERT_TRUE(r) << c.status;
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(conn.peerClosed()) << c.status;
  }
}

TEST_F(ServerTest, ExpectContinueAndBody) {
  RawConn c(port());
  c.send("POST /?echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  char buf[64];
  const auto n = c.socket().read_some(boost::asio::buffer(buf));
  EXPECT_EQ(std::string(buf, n), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("hello");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

// Kernel timers of this process that are armed right now.
static int armedKernelTimers() {
  int n = 0;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream f(e.path());
    bool timer = false;
    bool armed = false;
    for (std::string line; std::getline(f, line);) {
      if (line.starts_with("clockid:")) timer = true;
      if (line.starts_with("it_value:") && line.find("(0, 0)") == std::string::npos) armed = true;
    }
    n += static_cast<int>(timer && armed);
  }
  return n;
}

TEST(ServerBounds, BodyLimitHeadTimeoutAndIdle) {
  ServerOptions opt;
  opt.port = 0;
  opt.addresses = {"127.0.0.1"};
  opt.threads = 1;
  opt.bodyLimit = 10;
  opt.headerTimeout = std::chrono::milliseconds(200);
  opt.idleTimeout = std::chrono::milliseconds(300);
  Server s(opt,
           [](ResponseWriter &w, Request &) -> asio::awaitable<void> { co_await w.write("ok"); });
  ASSERT_FALSE(s.listen());
  s.start();
  { // over the body limit: 413 and closed
    RawConn c(s.port());
    c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "request body too large\n");
    EXPECT_TRUE(c.peerClosed());
  }
  { // a head that never ends: 408, closed
    RawConn c(s.port());
    c.send("GET / HTTP/1.1\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 408);
  }
  { // an idle connection is closed quietly
    RawConn c(s.port());
    EXPECT_TRUE(c.peerClosed(std::chrono::milliseconds(3000)));
  }
  // With nothing open the sweep ends and no kernel timer is left armed: an idle service does
  // not wake up at all.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (armedKernelTimers() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(armedKernelTimers(), 0);
  s.stop();
}

// User and system time of this process so far.
static std::chrono::microseconds processCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto us = [](const timeval &t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return us(u.ru_utime) + us(u.ru_stime);
}

TEST(ServerBounds, ConnectionCapHoldsTheNextOneBack) {
  ServerOptions opt; // the default time limits: no connection is closed for idling here
  opt.port = 0;
  opt.addresses = {"127.0.0.1", "127.0.0.2"}; // two acceptors wait on the one loop
  opt.threads = 1;
  opt.maxConnections = 2;
  Server s(opt,
           [](ResponseWriter &w, Request &) -> asio::awaitable<void> { co_await w.write("ok"); });
  ASSERT_FALSE(s.listen());
  s.start();
  { // at the cap the third connection waits until one closes
    auto a = std::make_unique<RawConn>(s.port());
    RawConn b(s.port());
    a->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(a->read());
    RawConn third(s.port()); // the kernel completes the handshake; we do not accept it yet
    third.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // The other address's accept was already under way: it takes one and gives it back, then
    // waits as well.
    RawConn other(s.port(), "127.0.0.2");
    EXPECT_TRUE(other.peerClosed());
    // Without the cap the answer would be back within a millisecond or two; while held, the
    // waiting acceptors sleep (a spinning one would take most of a core).
    const auto cpu0 = processCpu();
    EXPECT_TRUE(third.quietFor(std::chrono::milliseconds(500)));
    EXPECT_LT(processCpu() - cpu0, std::chrono::milliseconds(100));
    EXPECT_EQ(s.openConnections(), 2u);
    a.reset();
    auto r = third.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
  }
  s.stop();
}

TEST_F(ServerTest, ReplyEdges) {
  RawConn c(port());
  c.send(get("/?304"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 304);
  EXPECT_FALSE(r->has("Content-Type"));
  EXPECT_FALSE(r->has("Content-Length"));
  EXPECT_EQ(r->header("ETag"), "\"v1\"");
  c.send(get("/?gz"));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Content-Encoding"), "gzip");
  EXPECT_FALSE(r->has("Content-Type"));
}

// The handler reads the body itself: failures reach it, and what it leaves unread decides
// whether the connection stays open.
TEST_F(ServerTest, BodyReadByHandler) {
  using boost::asio::ip::tcp;
  { // cut short, caller half-closed: the handler's read fails and its reply still arrives
    RawConn c(port());
    c.send("POST /?echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345");
    c.socket().shutdown(tcp::socket::shutdown_send);
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "error: unexpected EOF");
  }
  { // bad chunk framing is the handler's failure too
    RawConn c(port());
    c.send("POST /?echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "error: malformed chunked encoding");
    EXPECT_EQ(r->header("Connection"), "close");
  }
  { // chunked, read whole
    RawConn c(port());
    c.send("POST /?echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
           "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "abcde");
    EXPECT_FALSE(r->has("Connection"));
  }
  { // a small unread body is drained: the connection stays in step
    RawConn c(port());
    c.send("POST /?n=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has("Connection"));
    c.send(get("/?n=2"));
    r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "xx");
  }
  { // 256 KiB or more left unread: not drained, the connection closes after the reply
    RawConn c(port());
    c.send("POST /?n=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\nabc");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "x");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.peerClosed());
  }
}

TEST_F(ServerTest, ExpectationsAnsweredWhenTheBodyIsRead) {
  { // a handler that never reads: no 100 Continue, and the unsent body ends the connection
    RawConn c(port());
    c.send("POST /?n=3 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "xxx");
    EXPECT_EQ(r->header("Connection"), "close");
  }
  { // no body announced: nothing to continue, the connection stays
    RawConn c(port());
    c.send(get("/?n=1", "1.1", "Expect: 100-continue\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->has("Connection"));
  }
  { // any other expectation: 417, no handler, closed
    RawConn c(port());
    c.send(get("/?n=1", "1.1", "Expect: something-else\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 417);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(r->header("Content-Length"), "0");
    EXPECT_TRUE(c.peerClosed());
  }
}

// Stopping and destroying a server whose connections are still open (one idle, one mid-head)
// tears them down after their limits' sweeper is gone from the loop, not before.
TEST(ServerBounds, GoesAwayWithConnectionsOpen) {
  ServerOptions opt;
  opt.port = 0;
  opt.addresses = {"127.0.0.1"};
  opt.threads = 2;
  opt.headerTimeout = std::chrono::milliseconds(100); // short limits: the sweep is running
  auto s = std::make_unique<Server>(
      opt, [](ResponseWriter &w, Request &) -> asio::awaitable<void> { co_await w.write("ok"); });
  ASSERT_FALSE(s->listen());
  s->start();
  RawConn idle(s->port());
  RawConn midHead(s->port());
  midHead.send("GET / HTTP/1.1\r\n");
  for (int i = 0; i < 200 && s->openConnections() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(s->openConnections(), 2u);
  s->stop();
  s.reset();
}
