// The outbound client through proxies: from the environment, of each kind (HTTP, HTTPS, SOCKS5),
// and tunnels that carry only the target's bytes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "client/client.hpp"
#include "client/proxy_env.hpp"
#include "support/client_wire.hpp"
#include "support/proxy_peer.hpp"
#include "support/raw_peer.hpp"
#include "support/tls_peer.hpp"

using namespace qnet;
using namespace qtest::wire;
using qtest::RawPeer;
using qtest::runCoro;
using qtest::settingsOf;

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

TEST(ClientTls, TunnelCarriesOnlyTheTargetsBytes) {
  qtest::TlsPeer target([](const qtest::TlsRequest &) { return qtest::okAnswer("target"); },
                        "printer.test");
  const std::string forged =
      "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 5\r\n\r\nFORGE";
  for (const bool forging : {false, true}) {
    SCOPED_TRACE(forging);
    qtest::ProxyPeer::Options po;
    po.target = target.port();
    if (forging) po.afterReply = forged;
    qtest::ProxyPeer proxy(po);
    asio::io_context io;
    asio::use_service<Client>(io).useProxies(
        settingsOf({{"HTTPS_PROXY", fmt::format("http://u:p@127.0.0.1:{}", proxy.port())}}));
    const auto got = qtest::getText(io, "https://printer.test/", target.caFile());
    if (forging) {
      EXPECT_EQ(got,
                "error: Get \"https://printer.test/\": proxyconnect tcp: unexpected data after "
                "CONNECT response");
    } else {
      EXPECT_EQ(got, "target");
    }
    ASSERT_EQ(proxy.asked().size(), 1u);
    EXPECT_EQ(proxy.asked().front(),
              "CONNECT printer.test:443 HTTP/1.1\r\nHost: printer.test:443\r\n"
              "Proxy-Authorization: Basic dTpw\r\n\r\n");
  }
}

TEST(ClientTls, ThroughAnHttpsProxy) {
  qtest::TlsPeer target(
      [](const qtest::TlsRequest &r) { return qtest::okAnswer("target " + r.target); },
      "printer.test");
  qtest::ProxyPeer::Options po;
  po.tls = true;
  po.target = target.port();
  qtest::ProxyPeer proxy(po);
  asio::io_context io;
  const auto proxyURL = fmt::format("https://u:p@127.0.0.1:{}", proxy.port());
  asio::use_service<Client>(io).useProxies(
      settingsOf({{"HTTP_PROXY", proxyURL}, {"HTTPS_PROXY", proxyURL}}));
  const auto both = qtest::TlsPeer::bundleFile("printer.test");
  // http: absolute-form inside TLS to the proxy; https: a tunnel inside it, TLS inside TLS.
  EXPECT_EQ(qtest::getText(io, "http://printer.test/a", both),
            "proxied GET http://printer.test/a HTTP/1.1");
  EXPECT_EQ(qtest::getText(io, "https://printer.test/b", both), "target /b");
  EXPECT_EQ(qtest::getText(io, "https://printer.test/c", both),
            "target /c"); // (the same connection)
  const auto asked = proxy.asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_NE(asked[0].find("\r\nProxy-Authorization: Basic dTpw\r\n"), std::string::npos);
  EXPECT_TRUE(asked[1].starts_with("CONNECT printer.test:443 HTTP/1.1\r\n")) << asked[1];
  EXPECT_NE(asked[1].find("\r\nProxy-Authorization: Basic dTpw\r\n"), std::string::npos);
  EXPECT_EQ(target.connections(), 1);
  // The proxy's own certificate is checked too.
  const auto untrusted = qtest::getText(io, "http://printer.test/d", target.caFile());
  EXPECT_EQ(untrusted, "error: Get \"http://printer.test/d\": proxyconnect tcp: tls: failed to "
                       "verify certificate: x509: certificate signed by unknown authority");
}

TEST(ClientTls, ThroughASocksProxy) {
  qtest::TlsPeer target(
      [](const qtest::TlsRequest &r) { return qtest::okAnswer("target " + r.target); },
      "printer.test");
  qtest::ProxyPeer::Options po;
  po.kind = qtest::ProxyPeer::Kind::Socks5;
  po.target = target.port();
  qtest::ProxyPeer proxy(po);
  asio::io_context io;
  asio::use_service<Client>(io).useProxies(
      settingsOf({{"HTTPS_PROXY", fmt::format("socks5://127.0.0.1:{}", proxy.port())}}));
  EXPECT_EQ(qtest::getText(io, "https://printer.test/s", target.caFile()), "target /s");
  EXPECT_EQ(proxy.asked(), std::vector<std::string>{"socks5 printer.test:443"});
}
