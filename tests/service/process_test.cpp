// The binary itself: help, bad switches, banner, and the fatal line when the port is taken.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <regex>
#include <string>
#include <vector>

namespace {

struct Run {
  int status = -1;
  std::string out, err;
};

std::string drain(int fd) {
  std::string s;
  std::array<char, 4096> buf{};
  for (;;) {
    const auto n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    s.append(buf.data(), static_cast<std::size_t>(n));
  }
  return s;
}

// Runs the service binary to completion (it ends by itself in every case used here).
Run runProxy(std::vector<std::string> args) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    std::vector<char *> argv;
    std::string prog = PROXY_BINARY;
    argv.push_back(prog.data());
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    alarm(20); // a guard only: every run used here ends by itself
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Run r;
  r.out = drain(out[0]); // the service writes little; the pipe never fills
  r.err = drain(err[0]);
  close(out[0]);
  close(err[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

const std::string kUsageTail =
    ":\n  -debug\n    \tEnable debug logging (show headers, health checks)\n"
    "  -dev\n    \tDev mode: all endpoints respond OK without contacting printers\n";

} // namespace

TEST(Process, HelpAndBadSwitches) {
  auto r = runProxy({"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string("Usage of ") + PROXY_BINARY + kUsageTail);

  r = runProxy({"-debug=yes"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string("invalid boolean value \"yes\" for -debug: parse error\nUsage of ") +
                       PROXY_BINARY + kUsageTail);

  r = runProxy({"-bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -bogus\nUsage of "));
}

TEST(Process, PortTakenGivesBannerThenFatalLine) {
  namespace asio = boost::asio;
  asio::io_context io;
  // We hold the port ourselves (address reuse, so connections of earlier runs lingering in
  // TIME_WAIT cannot stop us), and CTest runs no other user of port 8900 beside this test.
  asio::ip::tcp::acceptor holder(io);
  boost::system::error_code ec;
  holder.open(asio::ip::tcp::v4());
  holder.set_option(asio::socket_base::reuse_address(true));
  holder.bind({asio::ip::make_address("127.0.0.1"), 8900}, ec);
  ASSERT_FALSE(ec) << "port 8900 is in use by another program: " << ec.message();
  holder.listen();

  auto r = runProxy({"-dev"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  ASSERT_GE(r.out.size(), 660u);
  const std::string banner = r.out.substr(0, 660);
  EXPECT_TRUE(banner.ends_with("  (dev mode — fake responses)\n"));
  const std::string rest = r.out.substr(660);
  EXPECT_TRUE(std::regex_match(
      rest, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2} listen tcp 127\\.0\\.0\\.1:8900: bind: address "
                       "already in use\n")))
      << rest;
}
