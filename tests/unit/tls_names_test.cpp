// Certificate names against the host a session checks, as the Linux sessions judge them: the
// rules a platform without OpenSSL follows to say the same.
#include <gtest/gtest.h>

#include <string>

#include "platform/tls_names.hpp"

using namespace qnet;

TEST(TlsNames, WildcardsAndCase) {
  struct Case {
    const char *pattern, *host;
    bool match;
  };
  const Case cases[] = {
      {"printer.test", "printer.test", true},
      {"Printer.TEST", "printer.test", true},
      {"printer.test", "printer.test.", false},
      {"*.example.com", "a.example.com", true},
      {"*.example.com", "A.Example.COM", true},
      {"*.example.com", "example.com", false},
      {"*.example.com", ".example.com", false},
      {"*.example.com", "a.b.example.com", false},
      {"*.com", "example.com", false},               // too few labels after the star
      {"a.*.example.com", "a.b.example.com", false}, // only the first label
      {"**.example.com", "ab.example.com", false},
      {"f*.example.com", "foo.example.com", true},
      {"f*.example.com", "f.example.com", true},
      {"*o.example.com", "foo.example.com", true},
      {"f*.example.com", "bar.example.com", false},
      {"*.example.com", "xn--bcher-kva.example.com", true},
      {"x*.example.com", "xn--bcher-kva.example.com", false},
      {"xn--*.example.com", "xn--a.example.com", false},
      {"*.exa_mple.com", "a.exa_mple.com", false},
      {"", "printer.test", false},
      {"*.example.com.", "a.example.com.", false},
      // A star inside a label, or a label a host could not have: no wildcard, only its own text.
      {"f*o.example.com", "foo.example.com", false},
      {"f*o.example.com", "f*o.example.com", true},
      {"a-*.example.com", "a-b.example.com", false},
      {"*.example-.com", "a.example-.com", false},
      // The star stands for letters, digits and hyphens of one label (or a star itself).
      {"*.example.com", "a_b.example.com", false},
      {"*.example.com", "*.example.com", true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(dnsNameMatches(c.pattern, c.host), c.match) << c.pattern << " " << c.host;
}

TEST(TlsNames, FaultTexts) {
  const std::string v4("\x7f\x00\x00\x01", 4);
  std::string v6(16, '\0');
  v6[15] = 1;
  struct Case {
    CertNames names;
    std::string host, fault;
  };
  const Case cases[] = {
      {{{"printer.test"}, {}, {}}, "printer.test", ""},
      {{{"printer.test", "*.printer.test"}, {}, {}},
       "localhost",
       "x509: certificate is valid for printer.test, *.printer.test, not localhost"},
      // The common name counts only when there is no DNS name.
      {{{}, {v4}, {"localhost"}}, "localhost", ""},
      {{{"printer.test"}, {}, {"localhost"}},
       "localhost",
       "x509: certificate is valid for printer.test, not localhost"},
      {{{}, {v4}, {"127.0.0.1"}},
       "localhost",
       "x509: certificate is not valid for any names, but wanted to match localhost"},
      {{{}, {v4}, {}}, "127.0.0.1", ""},
      {{{}, {v6}, {}}, "::1", ""},
      // An address is checked against addresses only, whatever the names say.
      {{{"127.0.0.1"}, {}, {"127.0.0.1"}},
       "127.0.0.1",
       "x509: cannot validate certificate for 127.0.0.1 because it doesn't contain any IP SANs"},
      {{{}, {v4}, {}},
       "::ffff:127.0.0.1",
       "x509: cannot validate certificate for ::ffff:127.0.0.1 because it doesn't contain any IP "
       "SANs"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(certNameFault(c.names, c.host), c.fault) << c.host;
}
