// Hosts written as numbers the system's resolver would read as some other IPv4 address: the
// same verdicts on every platform (the C library's classic forms on Linux, our reading on
// Windows).
#include <gtest/gtest.h>

#include <string>

#include "platform/lookup.hpp"

TEST(NumericHost, ClassicFormsAreOddPlainDottedDecimalIsNot) {
  const struct {
    std::string host;
    bool odd;
  } cases[] = {
      {"127.0.0.1", false},
      {"255.255.255.255", false},
      {"0.0.0.0", false},
      {"127.1", true},
      {"0x7f.1", true},
      {"192.168.001.010", true},
      {"2130706433", true},
      {"0x7f000001", true},
      {"017700000001", true},
      {"4294967295", true},
      {"4294967296", false},
      {"1.16777215", true},
      {"1.16777216", false},
      {"1.2.65535", true},
      {"1.2.65536", false},
      {"256.1.1.1", false},
      {"1.2.3.256", false},
      {"1.2.3.4.5", false},
      {"1.2.3.", false},
      {"08", false},
      {"0x", false},
      {"0x.1", false},
      {"00", true},
      {"01.1.1.1", true},
      {"1.1.1.1 x", true},
      {"example.com", false},
      {"", false},
      {"::1", false},
      {"1..1", false},
      {"0X1G", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(qnet::oddNumericHost(c.host), c.odd) << '"' << c.host << '"';
}

// Whether a host is an address: the strict notation only, so "127.1" is a name on every system
// (Windows' own reader would take it as 127.0.0.1).
TEST(NumericHost, AnAddressOnlyInTheStrictNotation) {
  const struct {
    std::string host;
    std::string address; // empty: not an address
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"127.1", ""},
      {"0x7f.0.0.1", ""},
      {"2130706433", ""},
      {"192.168.001.010", ""},
      {"1.2.3.4.5", ""},
      {"example.com", ""},
      {"", ""},
      {"1.1.1.1 x", ""},
      {"[::1]", ""},
      {"1.2.3.4:80", ""},
      {"::1]", ""},
  };
  for (const auto &c : cases) {
    const auto a = qnet::hostAddress(c.host);
    EXPECT_EQ(a ? a->to_string() : std::string(), c.address) << '"' << c.host << '"';
  }
}
