#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "passthrough/target.hpp"

using namespace qpass;

TEST(NormalizeTarget, Table) {
  const std::pair<const char *, const char *> cases[] = {
      {"http://10.0.0.5/x", "http://10.0.0.5/x"},
      {"HTTP://Host:80/a", "http://Host/a"},
      {"http://host:8080/a", "http://host:8080/a"},
      {"http://host:080/a", "http://host:080/a"},
      {"http://", "http:"},
      {"http:///path", "http:///path"},
      {"http://h/a b", "http://h/a%20b"},
      {"http://h/a%20b", "http://h/a%20b"},
      {"http://h/a\"<>", "http://h/a%22%3C%3E"},
      {"http://h/%7e(x)", "http://h/%7e(x)"},
      {"http://h/x?a=1?b=2", "http://h/x?a=1?b=2"},
      {"http://h/x?", "http://h/x?"},
      {"http://h:80", "http://h"},
      {"https://h/", "https://h/"},
      {"http://h:x/", "http://h:x/"},   // does not parse: unchanged
      {"http://h/%zz", "http://h/%zz"}, // does not parse: unchanged
      {"http://user:pw@h:80/", "http://user:pw@h/"},
      {"ftp://h/", "ftp://h/"},
      // The host as it came, international or escaped.
      {"http://\xc3\xbc/x", "http://\xc3\xbc/x"},
      {"http://%c3%bc:80/", "http://%c3%bc/"},
      // User information escaped where a user name or password may not stand raw.
      {"ftp://us%40er:p%3Ass@h/", "ftp://us%40er:p%3Ass@h/"},
      {"http://u@v:p@w@h/", "http://u%40v:p%40w@h/"},
      {"http://u!:p'()*%2F%3f@h/", "http://u%21:p%27%28%29%2A%2F%3F@h/"},
      {"http://%41$&+,;=~:@h/", "http://A$&+,;=~:@h/"},
      {"http://:@h/", "http://:@h/"},
      {"http://u@h/", "http://u@h/"},
  };
  // What the handler requests: the target normalised, or as it came when it does not parse.
  auto requested = [](std::string_view in) {
    auto out = normalizeTarget(in);
    return out ? *out : std::string(in);
  };
  for (const auto &[in, want] : cases) {
    EXPECT_EQ(requested(in), want) << in;
    // Normalised in place, as the handler does in its request's URL.
    std::string inPlace(in);
    (void)normalizeTarget(inPlace, inPlace);
    EXPECT_EQ(inPlace, want) << in;
  }
  EXPECT_EQ(normalizeTarget("http://h:x/").error(), "invalid port \":x\" after host");
  EXPECT_EQ(normalizeTarget("http://h/%zz").error(), "invalid URL escape \"%zz\"");
}
