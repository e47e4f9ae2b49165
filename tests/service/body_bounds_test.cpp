// A chunked request body's framing is bounded: a chunk line or extension that does not end, or a
// trailer section that does not, fails the handler's body read instead of being kept whole.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/raw_peer.hpp"
#include "support/service_fixture.hpp"

using namespace qtest;

namespace {

class BodyBoundsTest : public ServiceTest {};

std::string chunkedPost(std::string_view target, std::string_view body) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n{}",
                     target, body);
}

} // namespace

TEST_F(BodyBoundsTest, EndlessChunkFramingFailsTheRead) {
  start();
  // More than any bound (the trailer's is 1 MiB), yet a bounded amount to send.
  const std::size_t n = std::size_t{4} << 20;
  struct Row {
    std::string name;
    std::string body;
  };
  const Row rows[] = {
      {"chunk line", std::string(n, '0')},
      {"extension", "1;" + std::string(n, 'e')},
      {"trailer", "0\r\nX-Trailer: " + std::string(n, 't')},
      {"trailer after data", "5\r\nhello\r\n0\r\nX-Trailer: " + std::string(n, 't')},
  };
  struct Endpoint {
    std::string target;
    int status;
    std::string text;
  };
  const Endpoint endpoints[] = {
      {"/proxy?target=http://127.0.0.1:9/", 500, "failed to read request body\n"},
      {"/print", 400, "Invalid JSON body\n"},
      {"/preview", 400, "Invalid JSON body\n"},
      // Not read by its handler: drained before the reply, within the same bounds.
      {"/health", 200, "{\"status\":\"ok\"}\n"},
  };
  for (const auto &e : endpoints) {
    for (const auto &row : rows) {
      const std::string label = e.target + " " + row.name;
      log_->clear();
      RawConn conn(port());
      conn.send(chunkedPost(e.target, row.body));
      ASSERT_FALSE(conn.quietFor(std::chrono::seconds(5))) << label << ": no reply";
      auto r = conn.read();
      ASSERT_TRUE(r) << label;
      EXPECT_EQ(r->status, e.status) << label;
      EXPECT_EQ(r->body, e.text) << label;
      EXPECT_EQ(r->header("Connection"), "close") << label;
      EXPECT_TRUE(conn.peerClosed()) << label;
      if (e.status == 500) {
        const auto lines = log_->waitFor(2);
        ASSERT_EQ(lines.size(), 2u) << label;
        EXPECT_EQ(lines[1], "[ERROR] Failed to read body: malformed chunked encoding") << label;
      }
    }
  }
}

TEST_F(BodyBoundsTest, TrailersWithinTheLimitAreTaken) {
  start({.debug = false, .dev = true});
  const std::string trailer = "X-Trailer: " + std::string(std::size_t{20} << 10, 't') + "\r\n";
  RawPeer peer([](int, int, const std::string &) {
    RawPeer::Action a;
    a.reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    return a;
  });
  RawConn conn(port());
  // The proxy reads the body whole; the print intake stops after its JSON value and the rest,
  // trailer included, is read and dropped before the reply, so the connection stays open.
  const std::string job = R"({"ip":"10.0.0.9","zpl":"^XA^XZ"})";
  conn.send(chunkedPost(fmt::format("/proxy?target=http://127.0.0.1:{}/", peer.port()),
                        "5\r\nhello\r\n0\r\n" + trailer + "\r\n"));
  auto r = conn.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_TRUE(peer.requests()[0].ends_with("\r\n\r\nhello"));
  conn.send(
      chunkedPost("/print", fmt::format("{:x}\r\n{}\r\n0\r\n{}\r\n", job.size(), job, trailer)));
  r = conn.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->has("Connection"));
  conn.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  r = conn.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}
