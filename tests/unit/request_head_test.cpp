// The client's request head as bytes, from its parts, without sockets.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "client/request_head.hpp"

using namespace qnet;

TEST(RequestHead, Table) {
  using Fields = Headers;
  const Fields none;
  const Fields mixed = {
      {"Authorization", "Bearer t"},      {"Cookie", "a=1"},         {"X-Keep", "k"},
      {"Proxy-Authorization", "Basic p"}, {"www-authenticate", "w"}, {"Cookie2", "c"},
      {"Proxy-Authenticate", "pa"}};
  struct Case {
    const char *name;
    RequestHead in;
    std::string want;
  };
  const Case cases[] = {
      {"plain GET", {"GET", "/", "h:1", {}, {}, &none}, "GET / HTTP/1.1\r\nHost: h:1\r\n\r\n"},
      {"declared length, zero included",
       {"POST", "/p?q", "h", std::size_t{0}, {}, &none},
       "POST /p?q HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
      {"absolute form through a proxy, with its credentials last",
       {"GET", "http://h/x", "h", {}, {}, &none, false, true, "Basic cA=="},
       "GET http://h/x HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n"
       "Proxy-Authorization: Basic cA==\r\n\r\n"},
      {"the caller's fields in order, as given",
       {"PUT", "/", "h", std::size_t{3}, {}, &mixed},
       "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nAuthorization: Bearer t\r\n"
       "Cookie: a=1\r\nX-Keep: k\r\nProxy-Authorization: Basic p\r\nwww-authenticate: w\r\n"
       "Cookie2: c\r\nProxy-Authenticate: pa\r\n\r\n"},
      {"URL credentials replace the caller's Authorization and come first",
       {"GET", "/", "h", {}, "Basic dTpw", &mixed},
       "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dTpw\r\nCookie: a=1\r\nX-Keep: k\r\n"
       "Proxy-Authorization: Basic p\r\nwww-authenticate: w\r\nCookie2: c\r\n"
       "Proxy-Authenticate: pa\r\n\r\n"},
      {"credentials and cookies stay behind on another host",
       {"GET", "/", "other", {}, {}, &mixed, true, true},
       "GET / HTTP/1.1\r\nHost: other\r\nX-Keep: k\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"no fields at all", {"HEAD", "*", "h"}, "HEAD * HTTP/1.1\r\nHost: h\r\n\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writeRequestHead(c.in), c.want);
  }
}

TEST(RequestHead, DeclaredLength) {
  struct Case {
    const char *method;
    std::size_t size;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {"GET", 0, std::nullopt},
      {"HEAD", 0, std::nullopt},
      {"DELETE", 0, std::nullopt},
      {"POST", 0, 0},
      {"PUT", 0, 0},
      {"PATCH", 0, 0},
      {"GET", 4, 4},
      {"OPTIONS", 1, 1},
      {"post", 0, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.size));
    EXPECT_EQ(declaredLength(c.method, c.size), c.want);
  }
}

TEST(RequestHead, OwnEncoding) {
  using Fields = Headers;
  EXPECT_FALSE(ownEncoding(Fields{}));
  EXPECT_FALSE(ownEncoding(Fields{{"Accept", "*/*"}}));
  EXPECT_TRUE(ownEncoding(Fields{{"accept-encoding", "br"}}));
  EXPECT_TRUE(ownEncoding(Fields{{"X", "1"}, {"RANGE", "bytes=0-1"}}));
  // (An empty value still is the caller's own choice.)
  EXPECT_TRUE(ownEncoding(Fields{{"Accept-Encoding", ""}}));
}
