#include <gtest/gtest.h>

#include <tuple>

#include "url/idna.hpp"
#include "url/url.hpp"

using namespace qnet;

TEST(CleanPath, Table) {
  const std::pair<const char *, const char *> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"health", "/health"},
      {"//health", "/health"},
      {"/x/../health", "/health"},
      {"/./health", "/health"},
      {"/health/", "/health/"},
      {"/a//b/", "/a/b/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/.", "/a"},
      {"/.", "/"},
      {"//", "/"},
  };
  for (const auto &[in, want] : cases) {
    EXPECT_EQ(cleanPath(in), want) << in;
    EXPECT_EQ(isCleanPath(in), std::string_view(want) == in) << in;
  }
}

TEST(Query, ParseRules) {
  auto q = parseQuery("ip=10.0.0.5&port=+9&a=x+y&a=%41&bad=%zz&semi=1;2&&flag&=v&Ip=no");
  EXPECT_EQ(firstValue(q, "ip"), "10.0.0.5");
  EXPECT_EQ(firstValue(q, "port"), " 9");
  EXPECT_EQ(q["a"], (std::vector<std::string>{"x y", "A"}));
  EXPECT_FALSE(q.count("bad"));
  EXPECT_FALSE(q.count("semi"));
  EXPECT_EQ(q["flag"], std::vector<std::string>{""});
  EXPECT_EQ(q[""], std::vector<std::string>{"v"});
  EXPECT_EQ(firstValue(q, "Ip"), "no");
  EXPECT_EQ(firstValue(q, "missing"), "");
}

TEST(Query, EscapeAndEncode) {
  EXPECT_EQ(queryEscape("aZ09-._~ +%&=^/é"), "aZ09-._~+%2B%25%26%3D%5E%2F%C3%A9");
  QueryValues q{{"b", {"2"}}, {"a", {"x y"}}, {"flag", {""}}};
  EXPECT_EQ(encodeQuery(q), "a=x+y&b=2&flag=");
}

TEST(Unescape, PathKeepsPlus) {
  EXPECT_EQ(unescapePath("/%68ealth+x"), "/health+x");
  EXPECT_EQ(unescapeQuery("a+b%20c"), "a b c");
  EXPECT_FALSE(unescapePath("/%6"));
  EXPECT_FALSE(unescapePath("/%g0"));
}

TEST(RawPath, UsableOnlyAsAValidEscapedFormOfThePath) {
  struct Case {
    const char *raw, *decoded;
    bool usable;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},  {"/a%2Fb", "/a/b", true},
      {"/%41", "/A", true},    {"/a%20b", "/a b", true},
      {"/a+b", "/a+b", true},  {"/(x)*", "/(x)*", true},
      {"", "", true},          {"/a b", "/a b", false},
      {"/a%2", "/a%2", false}, {"/a%zz", "/a%zz", false},
      {"/ab", "/a", false},    {"/a", "/ab", false},
      {"/%41", "/a", false},   {"/\xc3\xbc", "/\xc3\xbc", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(rawPathUsable(c.raw, c.decoded), c.usable) << c.raw << " " << c.decoded;
}

TEST(Escape, NonASCIIOnly) {
  EXPECT_EQ(escapeNonASCII("/a b?%41\xc3\xbc\x7f\x80"), "/a b?%41%C3%BC\x7f%80");
}

TEST(ParseFailure, QuotesUpToTheFragmentAndMasksThePassword) {
  const std::pair<const char *, const char *> cases[] = {
      {"http://h/#f", ""},
      {"http://[::1:9#frag", R"(parse "http://[::1:9": missing ']' in host)"},
      {"http://h:x/#%zz", R"(parse "http://h:x/": invalid port ":x" after host)"},
      // The fragment alone failed: the whole text is quoted.
      {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
      {"http://u:secret@h:x/", R"(parse "http://u:***@h:x/": invalid port ":x" after host)"},
      {"http://u@h:x/", R"(parse "http://u@h:x/": invalid port ":x" after host)"},
      // A password holding "/" or "?" cuts the authority short: still never shown.
      {"http://admin:ab/cd@printer/",
       R"(parse "http://admin:***@printer/": invalid port ":ab" after host)"},
      {"http://admin:ab?cd@printer/",
       R"(parse "http://admin:***@printer/": invalid port ":ab" after host)"},
  };
  for (const auto &[in, want] : cases)
    EXPECT_EQ(parseFailure(in), want) << in;
  // A URL that parses keeps an "@" of its path or query as it is.
  for (const char *url : {"http://h:8080/a@b", "http://h:8080/?mail=a@b", "http://u@h/:x@y"})
    EXPECT_EQ(redactPassword(url), url);
  EXPECT_EQ(redactPassword("http://u:p@h/x@y"), "http://u:***@h/x@y");
}

TEST(ParseURL, UserAndPasswordDecoded) {
  struct Case {
    const char *url, *user, *password;
    bool hasPassword;
  };
  const Case cases[] = {
      {"http://us%40er:p%3Ass@h/", "us@er", "p:ss", true},
      {"http://u:a:b@h/", "u", "a:b", true},
      {"http://:@h/", "", "", true},
      {"http://u@h/", "u", "", false},
      {"http://u+v:w+x@h/", "u+v", "w+x", true},
  };
  for (const auto &c : cases) {
    const auto u = parseURL(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->username, c.user) << c.url;
    EXPECT_EQ(u->password, c.password) << c.url;
    EXPECT_EQ(u->hasPassword, c.hasPassword) << c.url;
  }
}

TEST(AsciiHostName, Table) {
  // nullptr: refused, with the error given second.
  const std::tuple<const char *, const char *, const char *> cases[] = {
      {"printer.test", "printer.test", nullptr},
      {"a_b", "a_b", nullptr}, // ASCII names are not checked
      {"\xc3\xbc", "xn--tda", nullptr},
      {"\xc3\x9c.Test", "xn--tda.test", nullptr},
      {"stra\xc3\x9f"
       "e",
       "xn--strae-oqa", nullptr},
      {"\xc3\xbc-", nullptr, "idna: invalid label \"\xc3\xbc-\""},
      {"ok.ab--\xc3\xbc", nullptr, "idna: invalid label \"ab--\xc3\xbc\""},
      {"\xc3\xbc_x", nullptr, "idna: disallowed rune U+005F"},
      {"\xe2\x98\x83", nullptr, "idna: disallowed rune U+2603"},
      {"\xc3\xbc\xff", nullptr, "idna: disallowed rune U+FFFD"},
      {"\xc3\xbc\xf8\x88\x80\x80", nullptr, "idna: disallowed rune U+FFFD"},
  };
  for (const auto &[in, want, why] : cases) {
    const auto out = asciiHostName(in);
    EXPECT_EQ(out.ok(), want != nullptr) << in;
    if (want) {
      EXPECT_EQ(*out, want) << in;
    }
    if (why) {
      EXPECT_EQ(out.error(), why) << in;
    }
  }
}

TEST(ParseURL, HostAndUserinfoRules) {
  // nullptr: parses.
  const std::pair<const char *, const char *> cases[] = {
      {"http://%41/", "invalid URL escape \"%41\""},
      {"http://a%2e/", "invalid URL escape \"%2e\""},
      {"http://%C3%BC/", nullptr},
      {"http://a%25b/", nullptr},
      {"http://a%zz/", "invalid URL escape \"%zz\""},
      {"http://a%4/", "invalid URL escape \"%4\""},
      {"http://[fe80::1%25en0]:80/", nullptr},
      {"http://[fe80::1%25%20en%2E]/", nullptr},
      {"http://[fe80::1%25e%2Fn]/", "invalid URL escape \"%2F\""},
      {"http://[fe80::1%25e%C3n]/", "invalid URL escape \"%C3\""},
      {"http://[fe80::%41%25en]/", "invalid URL escape \"%41\""},
      {"http://a b/", "invalid character \" \" in host name"},
      {"http://u:p%40!$&'()*+,;=~@h/", nullptr},
      {"http://u@v@h/", nullptr},
      {"http://u p@h/", "net/url: invalid userinfo"},
      {"http://u\"@h/", "net/url: invalid userinfo"},
      {"http://\xc3\xbc@h/", "net/url: invalid userinfo"},
      {"http://u%zz@h/", "invalid URL escape \"%zz\""},
  };
  for (const auto &[in, want] : cases) {
    SCOPED_TRACE(in);
    const auto u = parseURL(in);
    EXPECT_EQ(u.ok(), want == nullptr) << (u ? "" : u.error());
    if (want) {
      EXPECT_EQ(u.ok() ? "" : u.error(), want);
    }
  }
}

TEST(SplitHost, NameAndPort) {
  const std::tuple<const char *, const char *, const char *> cases[] = {
      {"h", "h", ""},
      {"h:80", "h", "80"},
      {"h:", "h", ""},
      {"[::1]:8080", "::1", "8080"},
      {"[fe80::1%25en0]", "fe80::1%25en0", ""},
      {"[::1", "::1", ""},
      {"", "", ""},
  };
  for (const auto &[in, name, port] : cases) {
    const auto hp = splitHost(in);
    EXPECT_EQ(hp.name, name) << in;
    EXPECT_EQ(hp.port, port) << in;
  }
}

TEST(WriteURL, HostEscapedAndEmptyFragmentDropped) {
  const std::pair<const char *, const char *> cases[] = {
      {"http://\xc3\xbc:8101/", "http://%C3%BC:8101/"},
      {"http://%c3%bc/", "http://%C3%BC/"},
      {"http://\xff/", "http://%FF/"},
      {"http://a%25b/", "http://a%25b/"},
      {"http://h/x#", "http://h/x"},
      {"http://h/x#f", "http://h/x#f"},
  };
  for (const auto &[in, want] : cases) {
    const auto u = parseURL(in);
    ASSERT_TRUE(u) << in;
    EXPECT_EQ(writeURL(*u), want) << in;
  }
}

TEST(ResolveReference, Table) {
  const std::pair<const char *, const char *> cases[] = {
      {"/b", "http://h/b"},
      {"c", "http://h/a/c"},
      {"../c", "http://h/c"},
      {"../../../c", "http://h/c"},
      {"./", "http://h/a/"},
      {".", "http://h/a/"},
      {"..", "http://h/"},
      {"../loop/./x", "http://h/loop/x"},
      {"?q", "http://h/a/b?q"},
      {"#f", "http://h/a/b?x#f"},
      {"", "http://h/a/b?x"},
      {"//o/p", "http://o/p"},
      {"https://o/./p/../q", "https://o/q"},
      {"/\xc3\xbc"
       "ber.html",
       "http://h/%C3%BCber.html"},
      {"/a%2fb", "http://h/a%2fb"},
  };
  const auto base = parseURL("http://h/a/b?x");
  ASSERT_TRUE(base);
  for (const auto &[ref, want] : cases) {
    const auto r = parseURL(ref);
    ASSERT_TRUE(r) << ref;
    EXPECT_EQ(writeURL(resolveReference(*base, *r)), want) << ref;
  }
}
