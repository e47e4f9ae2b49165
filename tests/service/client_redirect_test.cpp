// The outbound client's redirects against a raw peer: where they lead, and the service's own
// port refused as a target.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "client/client.hpp"
#include "support/client_wire.hpp"
#include "support/http_client.hpp"
#include "support/raw_peer.hpp"

using namespace qnet;
using namespace qtest::wire;
using qtest::RawPeer;
using qtest::runCoro;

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
