// The /proxy query: the target built from it, and the query as the log shows it.
#include <gtest/gtest.h>

#include "passthrough/proxy.hpp"

TEST(ConstructTarget, ExtraParameters) {
  using qpass::constructTarget;
  EXPECT_EQ(constructTarget("target=http://h/x&b=2&a=x+y&flag"), "http://h/x?a=x+y&b=2&flag=");
  EXPECT_EQ(constructTarget("target=http://h/x&p=a/b&q=a%2Fb"), "http://h/x?p=a%2Fb&q=a%2Fb");
  EXPECT_EQ(constructTarget("target=http://h/x?a=1&b=2"),
            "http://h/x?a=1&b=2"); // joined, not "?b=2"
  EXPECT_EQ(constructTarget("target=&target=http://h/"), "");
  EXPECT_EQ(constructTarget("Target=http://h/"), "");
  EXPECT_EQ(constructTarget("target=http://h/a;b"), "");
  EXPECT_EQ(constructTarget("target=http://a/&target=http://b/"), "http://a/");
}

TEST(ConstructTarget, TargetAloneReadAsTheQueryParserReadsIt) {
  const std::pair<const char *, const char *> cases[] = {
      {"target=%zz&target=http://b/", "http://b/"}, // a malformed piece is skipped
      {"a=%zz&target=http://h/", "http://h/"},      // so is a malformed other parameter
      {";x&&target=http://h/%41", "http://h/A"},
      {"target=http://h/+x", "http://h/ x"},
      {"target", ""},
      {"", ""},
      {"target=http://h/&=1", "http://h/?=1"}, // a parameter with an empty name is one
      {"target=http://a/long/path&target=%zz", "http://a/long/path"},
      {"target=http://h/%4", ""}, // cut short: skipped, nothing left over
  };
  // Written into a text that held another target, as a loop's scratch does.
  std::string out = "http://earlier.example/a/long/path?with=a&query";
  for (const auto &[raw, want] : cases) {
    EXPECT_EQ(qpass::constructTarget(raw), want) << raw;
    qpass::constructTarget(raw, out);
    EXPECT_EQ(out, want) << raw;
  }
}

TEST(RedactQuery, PasswordsMaskedEscapedOrNot) {
  const std::pair<const char *, const char *> cases[] = {
      {"target=http://h/x&a=1", "target=http://h/x&a=1"},
      {"target=http://u:secret@h/x&a=1", "target=http://u:***@h/x&a=1"},
      {"target=http%3A%2F%2Fadmin%3Asecret%40printer%2F&a=1",
       "target=http%3A%2F%2Fadmin%3A%2A%2A%2A%40printer%2F&a=1"},
      {"a=%zz&&target=http://u@h/", "a=%zz&&target=http://u@h/"},
  };
  for (const auto &[raw, want] : cases)
    EXPECT_EQ(qpass::redactQuery(raw), want) << raw;
}
