// Request bodies over real loopback sockets: read by the handler or not, 100-continue, and a
// caller still sending when the server ends the connection.
#include <gtest/gtest.h>

#include <thread>

#include "service/server_fixture.hpp"

using namespace qnet;
using qtest::RawConn;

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
