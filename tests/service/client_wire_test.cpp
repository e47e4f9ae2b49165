// The outbound client against a raw peer: what goes on the wire (request line, Host, body,
// credentials, and what stays behind on a redirect) and how odd answers are read.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "client/client.hpp"
#include "support/client_wire.hpp"
#include "support/gzip.hpp"
#include "support/raw_peer.hpp"

using namespace qnet;
using namespace qtest::wire;
using qtest::RawPeer;
using qtest::runCoro;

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
    Headers headers;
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
    Headers headers;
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
