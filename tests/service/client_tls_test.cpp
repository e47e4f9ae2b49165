// The outbound client over TLS: roots from a CA file only when given, and the peer's identity
// always checked.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "client/client.hpp"
#include "support/client_fetch.hpp"
#include "support/tls_peer.hpp"

using namespace qnet;

TEST(ClientTls, TrustedThroughCAFileOnly) {
  qtest::TlsPeer peer(
      [](const qtest::TlsRequest &r) { return qtest::okAnswer(r.method + " " + r.body); });
  asio::io_context io;
  auto go = [&](const std::string &ca, const std::string &host = "127.0.0.1") {
    ClientRequest req{"POST", fmt::format("https://{}:{}/v1/", host, peer.port()), "^XA^XZ"};
    req.caFile = ca;
    req.timeout = std::chrono::seconds(5);
    return qtest::bodyOrError(qtest::fetch(io, req));
  };
  EXPECT_EQ(go(peer.caFile()), "POST ^XA^XZ");
  const auto rejected = go("");
  EXPECT_TRUE(rejected.starts_with("error: Post \"https://127.0.0.1:")) << rejected;
  EXPECT_TRUE(rejected.ends_with(
      ": tls: failed to verify certificate: x509: certificate signed by unknown authority"))
      << rejected;
  // The certificate names only the address, not a host name.
  const auto misnamed = go(peer.caFile(), "localhost");
  EXPECT_TRUE(misnamed.ends_with(": tls: failed to verify certificate: x509: certificate is not "
                                 "valid for any names, but wanted to match localhost"))
      << misnamed;
}

TEST(ClientTls, TheIdentityIsAlwaysChecked) {
  qtest::TlsPeer byAddress([](const qtest::TlsRequest &) { return qtest::okAnswer("ok"); });
  qtest::TlsPeer byName([](const qtest::TlsRequest &) { return qtest::okAnswer("ok"); },
                        "printer.test");
  asio::io_context io;
  struct Case {
    std::string url, ca, want;
  };
  const Case cases[] = {
      {fmt::format("https://127.0.0.1:{}/", byAddress.port()), byAddress.caFile(), "ok"},
      // A zone names no identity: the chain alone is not enough.
      {fmt::format("https://[::ffff:127.0.0.1%25lo]:{}/", byAddress.port()), byAddress.caFile(),
       "tls: cannot verify a certificate for \"::ffff:127.0.0.1%lo\""},
      {fmt::format("https://127.0.0.1:{}/", byName.port()), byName.caFile(),
       "tls: failed to verify certificate: x509: cannot validate certificate for 127.0.0.1 "
       "because it doesn't contain any IP SANs"},
      {fmt::format("https://localhost:{}/", byName.port()), byName.caFile(),
       "tls: failed to verify certificate: x509: certificate is valid for printer.test, not "
       "localhost"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = qtest::getText(io, c.url, c.ca);
    if (c.want == "ok") {
      EXPECT_EQ(got, "ok");
      continue;
    }
    EXPECT_TRUE(got.starts_with("error: Get \"")) << got;
    EXPECT_TRUE(got.ends_with("\": " + c.want)) << got;
  }
}
