#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "shell/log.hpp"
#include "shell/service.hpp"
#include "shell/switches.hpp"

using namespace qshell;

namespace {
const std::string kUsage =
    "Usage of ./q:\n  -debug\n    \tEnable debug logging (show headers, health checks)\n"
    "  -dev\n    \tDev mode: all endpoints respond OK without contacting printers\n";
}

TEST(Switches, ParseTable) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    bool debug, dev;
    std::string diag; // first line of stderr, before the usage
  };
  const Case cases[] = {
      {{}, ParseOutcome::Run, false, false, ""},
      {{"-dev", "-debug"}, ParseOutcome::Run, true, true, ""},
      {{"--debug=0"}, ParseOutcome::Run, false, false, ""},
      {{"--dev=T", "-dev=false"}, ParseOutcome::Run, false, false, ""},
      {{"-debug", "x", "-dev"}, ParseOutcome::Run, true, false, ""},
      {{"-debug", "false"}, ParseOutcome::Run, true, false, ""},
      {{"--", "-nope"}, ParseOutcome::Run, false, false, ""},
      {{"-", "-nope"}, ParseOutcome::Run, false, false, ""},
      {{"-debug=yes"},
       ParseOutcome::Bad,
       false,
       false,
       "invalid boolean value \"yes\" for -debug: parse error"},
      {{"-debug="},
       ParseOutcome::Bad,
       false,
       false,
       "invalid boolean value \"\" for -debug: parse error"},
      {{"-nope"}, ParseOutcome::Bad, false, false, "flag provided but not defined: -nope"},
      {{"--nope=1"}, ParseOutcome::Bad, false, false, "flag provided but not defined: -nope"},
      {{"---dev"}, ParseOutcome::Bad, false, false, "bad flag syntax: ---dev"},
      {{"-=1"}, ParseOutcome::Bad, false, false, "bad flag syntax: -=1"},
      {{"-h"}, ParseOutcome::Help, false, false, ""},
      {{"--help=x"}, ParseOutcome::Help, false, false, ""},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args{"./q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto out = parseCommandLine(args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(out.kind, c.kind) << label;
    if (c.kind == ParseOutcome::Run) {
      EXPECT_EQ(out.switches.debug, c.debug) << label;
      EXPECT_EQ(out.switches.dev, c.dev) << label;
      EXPECT_EQ(out.stderrText, "") << label;
    } else if (c.kind == ParseOutcome::Help) {
      EXPECT_EQ(out.stderrText, kUsage) << label;
      EXPECT_EQ(out.exitStatus(), 0);
    } else {
      EXPECT_EQ(out.stderrText, c.diag + "\n" + kUsage) << label;
      EXPECT_EQ(out.exitStatus(), 2);
    }
  }
}

TEST(Banner, ExactSizes) {
  EXPECT_EQ(banner({false, false}).size(), 629u);
  EXPECT_EQ(banner({true, false}).size(), 643u);
  EXPECT_EQ(banner({false, true}).size(), 660u);
  EXPECT_EQ(banner({true, true}), banner({false, true}));
  const auto b = banner({true, false});
  EXPECT_TRUE(b.ends_with("  ╚══════════════════════════════════════════╝\n  (debug mode)\n"));
  EXPECT_TRUE(b.starts_with("\n  ╔"));
}

TEST(Log, LineLayout) {
  std::vector<std::string> got;
  setLogSink([&](std::string_view l) { got.emplace_back(l); });
  debugEnabled = false;
  logDebug("hidden {}", 1);
  logInfo("Print OK for {}", "http://10.0.0.9");
  logError("ends in newline\n");
  logInfo("No image name found in HTML response");
  debugEnabled = true;
  logDebug("shown");
  debugEnabled = false;
  logPlain("listen tcp: x");
  setLogSink(nullptr);
  ASSERT_EQ(got.size(), 5u);
  const std::regex time("^[0-2][0-9]:[0-5][0-9]:[0-6][0-9] ");
  for (const auto &l : got)
    EXPECT_TRUE(std::regex_search(l, time)) << l;
  EXPECT_EQ(got[0].substr(9), "[INFO]  Print OK for http://10.0.0.9\n");
  EXPECT_EQ(got[1].substr(9), "[ERROR] ends in newline\n");
  EXPECT_EQ(got[2].substr(9), "[INFO]  No image name found in HTML response\n");
  EXPECT_EQ(got[3].substr(9), "[DEBUG] shown\n");
  EXPECT_EQ(got[4].substr(9), "listen tcp: x\n");
}

TEST(Log, ControlBytesEscaped) {
  struct Case {
    std::string message, line;
  };
  const Case cases[] = {
      {"plain text", "plain text\n"},
      {"ends in a line feed\n", "ends in a line feed\n"},
      {"", "\n"},
      {"\n", "\n"},
      {"two\n\n", "two\\n\n"},
      {"a\r\n12:00:00 [INFO]  forged", "a\\r\\n12:00:00 [INFO]  forged\n"},
      {"lone\nfeed", "lone\\nfeed\n"},
      {"cr\rend\r\n", "cr\\rend\\r\n"},
      {"esc\x1b[2Kbell\a", "esc\\x1b[2Kbell\\x07\n"},
      {std::string("nul\0x", 5), "nul\\x00x\n"},
      {"del\x7f us\x1f", "del\\x7f us\\x1f\n"},
      {"tab\tstays", "tab\tstays\n"},
      {"caf\xc3\xa9 \xff\xfe \xe2\x80\xa8", "caf\xc3\xa9 \xff\xfe \xe2\x80\xa8\n"},
      // C1 controls (CSI, NEL) are escaped; other characters led by C2 stay.
      {"csi\xc2\x9b"
       "2Knel\xc2\x85 nbsp\xc2\xa0\xc2",
       "csi\\u009b2Knel\\u0085 nbsp\xc2\xa0\xc2\n"},
  };
  for (const auto &c : cases) {
    std::string line = "prefix ";
    appendLogMessage(line, c.message);
    EXPECT_EQ(line, "prefix " + c.line) << ::testing::PrintToString(c.message);
  }
  // Through the writer too: one record, one line.
  std::vector<std::string> got;
  setLogSink([&](std::string_view l) { got.emplace_back(l); });
  logInfo("ip {}", "a\r\n12:00:00 [INFO]  forged");
  setLogSink(nullptr);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].substr(9), "[INFO]  ip a\\r\\n12:00:00 [INFO]  forged\n");
}

#ifndef _WIN32
TEST(Log, LinesFromSeveralThreadsStayWholeThroughAPipe) {
  // Short lines go out side by side, longer ones (past what a pipe takes whole) one at a time:
  // either way no line is split, or mixed with another.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096); // one page: a long line goes in as room is made
  const int saved = dup(1);
  ASSERT_GE(saved, 0);
  dup2(fds[1], 1);
  close(fds[1]);
  std::string got;
  std::thread reader([&] {
    std::vector<char> buf(65536);
    for (ssize_t n; (n = read(fds[0], buf.data(), buf.size())) > 0;)
      got.append(buf.data(), static_cast<std::size_t>(n));
  });
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> writers;
  writers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        const std::size_t size = i % 10 == 0 ? 6000 : 40 + i % 50;
        logInfo("{} {}", t, std::string(size, static_cast<char>('a' + t)));
      }
    });
  for (auto &w : writers)
    w.join();
  dup2(saved, 1); // the pipe's last writing end goes: the reader sees the end
  close(saved);
  reader.join();
  close(fds[0]);

  std::istringstream in(got);
  int lines = 0;
  const std::regex prefix("[0-9]{2}:[0-9]{2}:[0-9]{2} \\[INFO\\]  [0-3] ");
  for (std::string line; std::getline(in, line); ++lines) {
    ASSERT_GT(line.size(), 19u) << line;
    ASSERT_TRUE(std::regex_match(line.substr(0, 19), prefix)) << line.substr(0, 80);
    const char letter = static_cast<char>('a' + (line[17] - '0'));
    ASSERT_EQ(line.find_first_not_of(letter, 19), std::string::npos) << line.substr(0, 80);
  }
  EXPECT_EQ(lines, kThreads * kLines);
}
#endif
