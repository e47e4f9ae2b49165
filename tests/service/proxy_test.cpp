// /proxy through the service against a local fake target.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <mutex>
#include <regex>

#include "platform/asio.hpp"
#include "support/gzip.hpp"
#include "support/raw_peer.hpp"
#include "support/recorder.hpp"
#include "support/service_fixture.hpp"

using namespace qtest;
namespace {

struct Seen {
  std::string method, target, body;
  qnet::Headers headers;
};

constexpr int kSlowBodyPause = 300; // ms between the two halves of /slowbody

asio::awaitable<void> pause(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

class ProxyTest : public ServiceTest {
protected:
  void SetUp() override {
    qnet::ServerOptions o;
    o.port = 0;
    o.addresses = {"127.0.0.1"};
    o.threads = 1;
    target_ = std::make_unique<qnet::Server>(
        o, [this](qnet::ResponseWriter &w, qnet::Request &r) { return serveTarget(w, r); });
    ASSERT_TRUE(target_->listen().ok());
    target_->start();
  }
  void TearDown() override {
    ServiceTest::TearDown();
    target_->stop();
  }
  asio::awaitable<void> serveTarget(qnet::ResponseWriter &w, qnet::Request &r) {
    const std::string body = (co_await r.body.readAll()).data;
    {
      const std::lock_guard lock(m_);
      seen_.push_back({r.method, r.target, body, r.headers});
    }
    const std::string &p = r.path;
    if (p == "/404" || p == "/500") {
      w.writeHeader(std::stoi(p.substr(1)));
      co_await w.write("missing");
    } else if (p == "/302") {
      w.header().set("Location", "/elsewhere?x=1");
      w.writeHeader(302);
      co_await w.write("moved");
    } else if (p == "/cookies") {
      w.header().add("Set-Cookie", "a=1");
      w.header().add("Set-Cookie", "b=2");
      w.header().set("Access-Control-Allow-Origin", "http://evil");
      w.header().set("Access-Control-Allow-Credentials", "true");
      w.header().set("Pragma", "no-cache");
      w.header().set("x-lower-case", "v");
      co_await w.write("cookies");
    } else if (p == "/gzip") {
      w.header().set("Content-Encoding", "gzip");
      w.header().set("Content-Type", "text/plain");
      const std::string z = qtest::gzipText(std::string(3000, 'g'));
      co_await w.write(z);
    } else if (p == "/stallhead") {
      co_await pause(60000); // far beyond the limit
    } else if (p == "/stallbody" || p == "/slowbody") {
      w.header().set("Content-Length", "10");
      w.header().set("X-Target", "yes");
      co_await w.write("12345");
      co_await w.flush();
      co_await pause(p == "/stallbody" ? 60000 : kSlowBodyPause);
      co_await w.write("67890");
    } else if (p == "/status099") {
      w.writeHeader(99);
      co_await w.write("x");
    } else {
      co_await w.write("hello from target");
    }
  }
  [[nodiscard]] std::string tgt(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", target_->port(), path);
  }
  std::vector<Seen> seen() {
    const std::lock_guard lock(m_);
    return seen_;
  }
  std::mutex m_;
  std::vector<Seen> seen_;
  std::unique_ptr<qnet::Server> target_;
};

} // namespace

TEST_F(ProxyTest, TargetsReachTheTarget) {
  start();
  const std::string host = fmt::format("127.0.0.1:{}", target_->port());
  const std::pair<std::string, std::string> cases[] = {
      {"target=" + tgt("/x") + "&b=2&a=x+y&flag", "/x?a=x+y&b=2&flag="},
      {"target=" + tgt("/x%3Fa%3D1") + "&b=2", "/x?a=1&b=2"},
      {"target=HTTP://" + host + "/a%20b", "/a%20b"},
      {"target=" + tgt("/q?"), "/q?"},
  };
  for (const auto &[query, want] : cases) {
    auto r = get("/proxy?" + query);
    EXPECT_EQ(r.status, 200) << query;
    EXPECT_EQ(seen().back().target, want) << query;
  }
}

// Steps of the handler alone: each row is refused before anything is sent.
TEST_F(ProxyTest, Rejections) {
  const auto handler = serviceHandler({});
  struct Case {
    std::string query;
    int status;
    std::string reply, line;
  };
  const Case cases[] = {
      {"", 400, "missing target parameter", "[ERROR] Missing target parameter from 127.0.0.1:"},
      {"Target=http://h/", 400, "missing target parameter",
       "[ERROR] Missing target parameter from 127.0.0.1:"},
      {"target=https://h/", 400, "only http:// targets are allowed",
       "[ERROR] Rejected non-HTTP target: https://h/"},
      {"target=ftp://h/", 400, "only http:// targets are allowed",
       "[ERROR] Rejected non-HTTP target: ftp://h/"},
      {"target=http://", 400, "only http:// targets are allowed",
       "[ERROR] Rejected non-HTTP target: http:"},
      {"target=http://127.0.0.1:x/", 500,
       R"(parse "http://127.0.0.1:x/": invalid port ":x" after host)",
       "[ERROR] Failed to create request: parse \"http://127.0.0.1:x/\": invalid port \":x\" after "
       "host"},
      {"target=http:///path", 502, "Get \"http:///path\": http: no Host in request URL",
       "[ERROR] Request failed: Get \"http:///path\": http: no Host in request URL"},
      // A password never shows; user names are written escaped; a host stays as it came; a
      // parse failure quotes the target up to its fragment.
      {"target=ftp://u:secret@h/", 400, "only http:// targets are allowed",
       "[ERROR] Rejected non-HTTP target: ftp://u:***@h/"},
      {"target=ftp://us%2540er@h/", 400, "only http:// targets are allowed",
       "[ERROR] Rejected non-HTTP target: ftp://us%40er@h/"},
      {"target=ftp://%C3%BC/", 400, "only http:// targets are allowed",
       "[ERROR] Rejected non-HTTP target: ftp://\xc3\xbc/"},
      {"target=http://u:secret@127.0.0.1:x/", 500,
       R"(parse "http://u:***@127.0.0.1:x/": invalid port ":x" after host)",
       "[ERROR] Failed to create request: parse \"http://u:***@127.0.0.1:x/\": invalid port "
       "\":x\" after host"},
      {"target=http://[::1:9%23frag", 500, R"(parse "http://[::1:9": missing ']' in host)",
       "[ERROR] Failed to create request: parse \"http://[::1:9\": missing ']' in host"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.query);
    log_->clear();
    auto r = record(handler, {.method = "GET", .target = "/proxy?" + c.query});
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.reply + "\n");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    const auto lines = log_->waitFor(c.status == 400 ? 1 : 2); // info "Request to Zebra" first
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with(c.line)) << lines.back();
    EXPECT_EQ(lines.back().find("secret"), std::string::npos);
  }
  EXPECT_TRUE(seen().empty());
}

TEST_F(ProxyTest, RelaysStatusHeadersAndBody) {
  start();
  auto r = get("/proxy?target=" + tgt("/404"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "missing");
  r = get("/proxy?target=" + tgt("/302"));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), "/elsewhere?x=1");
  EXPECT_EQ(r.body, "moved");
  EXPECT_EQ(seen().size(), 2u); // the redirect is not followed

  r = get("/proxy?target=" + tgt("/cookies"));
  EXPECT_EQ(r.all("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(r.all("Access-Control-Allow-Origin"), std::vector<std::string>{"*"});
  EXPECT_EQ(r.header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(r.header("Cache-Control"), "no-cache");
  EXPECT_TRUE(r.has("X-Lower-Case"));

  r = get("/proxy?target=" + tgt("/gzip"));
  EXPECT_EQ(r.body, std::string(3000, 'g'));
  EXPECT_FALSE(r.has("Content-Encoding"));
  EXPECT_EQ(seen().back().headers.get("Accept-Encoding")
                ? *seen().back().headers.get("Accept-Encoding")
                : "",
            "gzip");

  r = request(port(), "HEAD", "/proxy?target=" + tgt("/x"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "17");
  EXPECT_EQ(seen().back().method, "HEAD");
  EXPECT_FALSE(seen().back().headers.has("Accept-Encoding"));
}

TEST_F(ProxyTest, CredentialsInTheTargetAreSentButNeverShown) {
  start({.debug = true, .dev = false});
  const std::string shown = fmt::format("http://admin:***@127.0.0.1:{}/settings", target_->port());
  auto r =
      get(fmt::format("/proxy?target=http://admin:secret@127.0.0.1:{}/settings", target_->port()));
  EXPECT_EQ(r.status, 200);
  const auto target = seen().back();
  const auto *auth = target.headers.get("Authorization");
  ASSERT_TRUE(auth);
  EXPECT_EQ(*auth, "Basic YWRtaW46c2VjcmV0"); // admin:secret
  const auto lines = log_->waitFor(8);
  for (const auto &want :
       {"[DEBUG] Constructed target URL for Zebra (pre-modification): " + shown,
        "[DEBUG] Final target URL for Zebra (post-modification): " + shown, "[DEBUG] GET " + shown})
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  for (const auto &l : lines)
    EXPECT_EQ(l.find("secret"), std::string::npos) << l;

  // A target that does not parse: its password is masked in the reply and every line too.
  log_->clear();
  r = get("/proxy?target=http://u:secret@h:x/%23frag");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "parse \"http://u:***@h:x/\": invalid port \":x\" after host\n");
  for (const auto &l : log_->waitFor(6))
    EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

TEST_F(ProxyTest, StatusBelow100IsABadGateway) {
  start();
  auto r = get("/proxy?target=" + tgt("/status099"));
  EXPECT_EQ(r.status, 502); // a malformed answer: the exchange failed
  EXPECT_EQ(r.body, fmt::format("Get \"{}\": net/http: HTTP/1.x transport connection broken: "
                                "malformed HTTP status code \"099\"\n",
                                tgt("/status099")));
}

TEST_F(ProxyTest, CallerHeadersStayBehind) {
  start();
  auto r = request(
      port(), "GET", "/proxy?target=" + tgt("/x"), "",
      {{"Cookie", "s=1"}, {"Authorization", "Bearer t"}, {"Content-Type", "application/json"}});
  EXPECT_EQ(r.body, "hello from target");
  auto s = seen().back();
  EXPECT_EQ(s.method, "GET");
  EXPECT_FALSE(s.headers.has("Cookie"));
  EXPECT_FALSE(s.headers.has("Authorization"));
  EXPECT_EQ(*s.headers.get("Content-Type"), "application/x-www-form-urlencoded;charset=utf-8");
  EXPECT_FALSE(s.headers.has("Content-Length"));
  r = request(port(), "PUT", "/proxy?target=" + tgt("/x"), "a=1&b=2");
  s = seen().back();
  EXPECT_EQ(s.method, "PUT");
  EXPECT_EQ(s.body, "a=1&b=2");
}

TEST_F(ProxyTest, StallsAndTiming) {
  settings_.proxyTimeout = std::chrono::milliseconds(1000);
  start({.debug = true, .dev = false});
  auto r = get("/proxy?target=" + tgt("/stallhead"));
  EXPECT_EQ(r.status, 502);
  const std::string url = tgt("/stallhead");
  EXPECT_EQ(r.body, fmt::format("Get \"{}\": context deadline exceeded (Client.Timeout exceeded "
                                "while awaiting headers)\n",
                                url));
  auto lines = log_->waitFor(1);
  EXPECT_EQ(lines.back(), fmt::format("[ERROR] Request failed: Get \"{}\": context deadline "
                                      "exceeded (Client.Timeout exceeded while awaiting headers)",
                                      url));

  log_->clear();
  r = get("/proxy?target=" + tgt("/stallbody"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "failed to read response from target\n");
  EXPECT_EQ(r.header("X-Target"), "yes");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  lines = log_->lines(); // the error line came before the reply
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "[ERROR] Failed to read response body from target: context deadline exceeded "
            "(Client.Timeout or context cancellation while reading body)");

  log_->clear();
  const auto began = std::chrono::steady_clock::now();
  r = get("/proxy?target=" + tgt("/slowbody"));
  const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - began)
                         .count();
  EXPECT_EQ(r.body, "1234567890");
  lines = log_->waitFor(12);
  std::smatch m;
  bool found = false;
  for (const auto &l : lines) {
    if (std::regex_match(l, m, std::regex(R"(\[INFO\]  ← 200 \(10 bytes, (\d+)ms\))"))) {
      // The logged time ends at the answer's head: the pause inside the body is not counted,
      // however slow the machine is. (On a loaded machine the head is read a while after the
      // peer sent it, and that lag counts in the logged time but not in the peer's pause: half
      // the pause is allowed for it; a logged time that counted the pause would overshoot by
      // all of it.)
      EXPECT_LE(std::stoi(m[1]) + kSlowBodyPause, whole + kSlowBodyPause / 2) << l;
      found = true;
    }
  }
  EXPECT_TRUE(found);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[DEBUG]   X-Target: yes"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[DEBUG]   Content-Length: 10"), lines.end());
}

// The caller body is read by the handler: a failed read is its own reply and error line.
TEST_F(ProxyTest, CallerBodyThatCannotBeRead) {
  start();
  const std::string path = "/proxy?target=" + tgt("/x");
  struct Case {
    std::string name, request, cause;
    bool halfClose;
  };
  const Case cases[] = {
      {"cut short, caller half-closed",
       "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789",
       "unexpected EOF", true},
      {"bad chunk framing",
       "POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n",
       "malformed chunked encoding", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    log_->clear();
    RawConn conn(port());
    conn.send(c.request);
    if (c.halfClose) conn.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send);
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "failed to read request body\n");
    EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");
    const auto lines = log_->waitFor(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "[ERROR] Failed to read body: " + c.cause);
  }
  EXPECT_TRUE(seen().empty());
}

// A hostile target: a chunk line without end, a gzip body far past the cap. Both fail the
// read at once (not at the time limit); a target naming the service itself is still relayed.
TEST_F(ProxyTest, HostileBodiesFailAtOnceAndTheServiceMayBeATarget) {
  settings_.proxyBodyCap = 1 << 20;
  start();
  const std::string bomb = gzipText(std::string(std::size_t{8} << 20, '\0'));
  struct Case {
    std::string reply;
    std::string cause;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(64 << 10, 'f'),
       "malformed chunked encoding"},
      {fmt::format("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: {}\r\n\r\n{}",
                   bomb.size(), bomb),
       "response body too large"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cause);
    RawPeer peer([&](int, int, const std::string &) { return RawPeer::Action{c.reply}; });
    log_->clear();
    auto r = get(fmt::format("/proxy?target=http://127.0.0.1:{}/", peer.port()));
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, "failed to read response from target\n");
    bool logged = false;
    for (const auto &line : log_->waitFor(2))
      logged = logged || line == "[ERROR] Failed to read response body from target: " + c.cause;
    EXPECT_TRUE(logged);
  }
  auto r = get(fmt::format("/proxy?target=http://127.0.0.1:{}/health", port()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
}
