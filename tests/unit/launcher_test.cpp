#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "launcher/log_file.hpp"
#include "launcher/restart.hpp"

using namespace qlaunch;
using std::chrono::seconds;

TEST(LauncherRestart, ExitStatusDecides) {
  const struct {
    std::uint32_t status;
    bool restart;
    std::string line;
  } cases[] = {
      {0, false, "quorbanelle-proxy.exe exited with status 0; not started again"},
      {2, false,
       "quorbanelle-proxy.exe exited with status 2 (a bad command line); not started again"},
      {1, true, "quorbanelle-proxy.exe exited with status 1; starting it again in 5 s"},
      {3, true, "quorbanelle-proxy.exe exited with status 3; starting it again in 5 s"},
      // An access violation or a forced end (Windows' NTSTATUS-like codes) is a failure too.
      {0xC0000005U, true,
       "quorbanelle-proxy.exe exited with status 3221225477; starting it again in 5 s"},
  };
  const Supervisor sup;
  for (const auto &c : cases) {
    const Verdict v = sup.afterExit(c.status);
    EXPECT_EQ(v.restart, c.restart) << c.status;
    EXPECT_EQ(v.line, c.line);
  }
}

// Offsets in seconds from the first start; whether each start is allowed.
TEST(LauncherRestart, FiveStartsWithinTwoMinutes) {
  const struct {
    const char *name;
    std::vector<std::pair<int, bool>> starts;
  } cases[] = {
      // A service that fails at once, started every 5 s: the sixth start is refused, and so is
      // any later one inside the window.
      {"fast failures",
       {{0, true}, {5, true}, {10, true}, {15, true}, {20, true}, {25, false}, {119, false}}},
      // The window renews once 120 s passed since it opened: then 5 more starts are allowed.
      {"window renews",
       {{0, true}, {5, true}, {10, true}, {15, true}, {20, true}, {121, true}, {126, true}}},
      // Exactly 120 s after the window opened still counts inside it.
      {"edge of the window",
       {{0, true}, {30, true}, {60, true}, {90, true}, {100, true}, {120, false}, {121, true}}},
      // Failures spread out (one an hour) never reach the limit.
      {"rare failures",
       {{0, true},
        {3600, true},
        {7200, true},
        {10800, true},
        {14400, true},
        {18000, true},
        {21600, true}}},
  };
  for (const auto &c : cases) {
    Supervisor sup;
    const Clock::time_point t0{seconds(1000)};
    for (const auto &[at, allowed] : c.starts)
      EXPECT_EQ(sup.mayStart(t0 + seconds(at)), allowed) << c.name << " at " << at;
  }
  EXPECT_EQ(Supervisor{}.givingUpLine(),
            "5 starts within 120 s; giving up (start Quorbanelle Proxy from the Start menu, or "
            "sign in again, to try again)");
}

TEST(LauncherLog, RotationRule) {
  const struct {
    std::uintmax_t size, incoming;
    bool rotate;
  } cases[] = {
      {0, 10, false},  {0, 5000, false}, // an empty file takes anything
      {90, 10, false}, {91, 10, true},   // fills to the limit exactly, not one byte more
      {100, 1, true},  {150, 1, true},   // a file already at or past the limit (found at start)
      {1, 99, false},  {1, 100, true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(mustRotate(c.size, c.incoming, 100), c.rotate) << c.size << "+" << c.incoming;
}

namespace {

std::string slurp(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace

TEST(LauncherLog, KeepsTwoBoundedFiles) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("qlaunch-log-" + std::to_string(std::random_device{}()));
  ASSERT_TRUE(fs::create_directory(dir));
  const fs::path file = dir / "sub" / "quorbanelle-proxy.log"; // open creates the folder
  {
    RotatingLog log(file, 32);
    ASSERT_TRUE(log.open().ok());
    ASSERT_TRUE(log.write("first line 0123456789\n").ok()); // 22 bytes
    EXPECT_FALSE(fs::exists(log.previousPath()));
    ASSERT_TRUE(log.write("second line 012\n").ok()); // 16: does not fit, rotates
    EXPECT_EQ(slurp(log.previousPath()), "first line 0123456789\n");
    EXPECT_EQ(slurp(file), "second line 012\n");
  }
  {
    // Reopened (the launcher started again): appends, and counts what is there.
    RotatingLog log(file, 32);
    ASSERT_TRUE(log.open().ok());
    EXPECT_EQ(log.size(), 16U);
    ASSERT_TRUE(log.write("third line 0123\n").ok()); // 16: fits exactly
    ASSERT_TRUE(log.write("4\n").ok());               // rotates, replacing the previous file
    EXPECT_EQ(slurp(log.previousPath()), "second line 012\nthird line 0123\n");
    EXPECT_EQ(slurp(file), "4\n");
    // A piece larger than the limit goes whole into a fresh file.
    const std::string big(40, 'x');
    ASSERT_TRUE(log.write(big).ok());
    EXPECT_EQ(slurp(log.previousPath()), "4\n");
    EXPECT_EQ(slurp(file), big);
  }
  {
    // A piece that does not fit: its whole lines that do end the file, the rest starts the next.
    RotatingLog log(file, 32);
    ASSERT_TRUE(log.open().ok()); // 40 bytes there already: past the limit
    ASSERT_TRUE(log.write("a\n").ok());
    EXPECT_EQ(slurp(file), "a\n");
    ASSERT_TRUE(log.write("0123456789\n0123456789\n0123456789\nend").ok());
    EXPECT_EQ(slurp(log.previousPath()), "a\n0123456789\n0123456789\n"); // 24 of 32
    EXPECT_EQ(slurp(file), "0123456789\nend");
    ASSERT_TRUE(log.write(" of line, no newline in the room\n").ok()); // 15 + 33 bytes
    EXPECT_EQ(slurp(log.previousPath()), "0123456789\nend");
    EXPECT_EQ(slurp(file), " of line, no newline in the room\n");
  }
  std::size_t files = 0;
  for ([[maybe_unused]] const auto &e : fs::directory_iterator(file.parent_path()))
    ++files;
  EXPECT_EQ(files, 2U);
  fs::remove_all(dir);
}
