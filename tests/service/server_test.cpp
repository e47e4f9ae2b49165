// The server's framing and its answers to bad requests, over real loopback sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "service/server_fixture.hpp"

using namespace qnet;
using qtest::RawConn;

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

TEST_F(ServerTest, CallerThatEndsItsSideAfterItsRequestsIsAnsweredAndClosed) {
  // The end may come with the requests' bytes or after the server has read them: either way the
  // server answers, then closes at once instead of waiting for the idle limit.
  const std::string padded = get("/?n=2", "1.1", "X-Pad: " + std::string(300, 'p') + "\r\n");
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {get("/?n=1"), {"x"}}, {get("/?n=1") + get("/?n=2"), {"x", "xx"}}, {padded, {"xx"}}};
  for (const bool pause : {false, true}) {
    for (const auto &[send, bodies] : cases) {
      SCOPED_TRACE(send.substr(0, 20) + (pause ? " (end sent later)" : ""));
      RawConn c(port());
      c.send(send);
      if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      c.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send);
      for (const auto &want : bodies) {
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, want);
      }
      EXPECT_TRUE(c.peerClosed());
    }
  }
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

// Requests that arrive in ways an idle connection's small first read and its pooled read buffer
// must both carry: pipelined, longer than the first read, split across sends, a head that grows
// the buffer past what is kept; each followed by another request on the same connection.
TEST_F(ServerTest, RequestsAcrossIdleWaits) {
  const std::string longHead = get("/?n=1", "1.1", "X-Pad: " + std::string(300, 'p') + "\r\n");
  const std::string hugeHead = get("/?n=2", "1.1", "X-Pad: " + std::string(20000, 'h') + "\r\n");
  const std::string post = "POST /?echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n";
  const std::string body(5000, 'b');
  struct Step {
    std::string send;
    std::vector<std::string> bodies; // replies read after sending
  };
  const std::vector<std::vector<Step>> cases = {
      {{get("/?n=1") + get("/?n=2"), {"x", "xx"}}}, // pipelined
      {{longHead, {"x"}}},                          // past the first read
      {{get("/?n=3") + longHead.substr(0, 100), {"xxx"}}, {longHead.substr(100), {"x"}}},
      {{hugeHead, {"xx"}}}, // a grown buffer
      {{post + body.substr(0, 10), {}}, {body.substr(10) + get("/?n=1"), {body, "x"}}},
      // A body read where it lies in the buffer, the next request right behind it; one left
      // unread, dropped before the next request.
      {{post + body + get("/?n=2"), {body, "xx"}}},
      {{"POST /?n=3 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nbbbbb" + get("/?n=1"),
        {"xxx", "x"}}},
      // A request without a query after one with: nothing of the first is left in the second
      // (their storage is the loop's, reused).
      {{get("/?n=3"), {"xxx"}}, {get("/"), {""}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    RawConn c(port());
    for (const auto &step : cases[i]) {
      c.send(step.send);
      for (const auto &want : step.bodies) {
        auto r = c.read();
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->body, want) << i;
      }
    }
    c.send(get("/?n=4")); // the connection still reads requests after
    auto r = c.read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "xxxx") << i;
  }
}

// Many connections mid-request at once, then idle, then busy again: each gets its own body back
// (read buffers go from one connection to another between requests).
TEST_F(ServerTest, ConnectionsTakeTurnsWithReadBuffers) {
  constexpr int kConns = 40;
  std::vector<std::unique_ptr<RawConn>> conns;
  conns.reserve(kConns);
  for (int i = 0; i < kConns; ++i)
    conns.push_back(std::make_unique<RawConn>(port()));
  for (int round = 0; round < 3; ++round) {
    const auto bodyOf = [&](int i) {
      return std::string(1000 + (i * 37 + round * 11) % 3000, static_cast<char>('a' + i % 26));
    };
    for (int i = 0; i < kConns; ++i) {
      const std::string b = bodyOf(i);
      // The head now; most of the body only once every connection holds a partial request.
      conns[i]->send(fmt::format("POST /?echo HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}",
                                 b.size(), b.substr(0, 7)));
    }
    for (int i = 0; i < kConns; ++i)
      conns[i]->send(bodyOf(i).substr(7));
    for (int i = 0; i < kConns; ++i) {
      auto r = conns[i]->read();
      ASSERT_TRUE(r) << i;
      EXPECT_EQ(r->body, bodyOf(i)) << i;
    }
  }
}
