// The server's bounds: body size, head and idle time limits, the connection cap, and going away
// with connections open.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/socket.hpp"
#include "service/server_fixture.hpp"

using namespace qnet;
using qtest::RawConn;

// Kernel timers of this process that are armed right now (Linux: the loops' timerfds; Windows
// keeps no timers of ours outside Asio's own).
static int armedKernelTimers() {
#if defined(_WIN32)
  return 0;
#else
  int n = 0;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream f(e.path());
    bool timer = false;
    bool armed = false;
    for (std::string line; std::getline(f, line);) {
      if (line.starts_with("clockid:")) timer = true;
      if (line.starts_with("it_value:") && line.find("(0, 0)") == std::string::npos) armed = true;
    }
    n += static_cast<int>(timer && armed);
  }
  return n;
#endif
}

TEST(ServerBounds, BodyLimitHeadTimeoutAndIdle) {
  ServerOptions opt;
  opt.port = 0;
  opt.addresses = {"127.0.0.1"};
  opt.threads = 1;
  opt.bodyLimit = 10;
  opt.headerTimeout = std::chrono::milliseconds(200);
  opt.idleTimeout = std::chrono::milliseconds(300);
  Server s(opt,
           [](ResponseWriter &w, Request &) -> asio::awaitable<void> { co_await w.write("ok"); });
  ASSERT_TRUE(s.listen().ok());
  s.start();
  { // over the body limit: 413 and closed
    RawConn c(s.port());
    c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "request body too large\n");
    EXPECT_TRUE(c.peerClosed());
  }
  { // a head that never ends: 408, closed
    RawConn c(s.port());
    c.send("GET / HTTP/1.1\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 408);
  }
  { // an idle connection is closed quietly
    RawConn c(s.port());
    EXPECT_TRUE(c.peerClosed(std::chrono::milliseconds(3000)));
  }
  // With nothing open the sweep ends and no kernel timer is left armed: an idle service does
  // not wake up at all.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (armedKernelTimers() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(armedKernelTimers(), 0);
  s.stop();
}

// User and system time of this process so far.
static std::chrono::microseconds processCpu() {
#if defined(_WIN32)
  FILETIME created, ended, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user);
  const auto us = [](const FILETIME &t) { // 100 ns units
    return std::chrono::microseconds(
        ((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10);
  };
  return us(kernel) + us(user);
#else
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto us = [](const timeval &t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return us(u.ru_utime) + us(u.ru_stime);
#endif
}

TEST(ServerBounds, ConnectionCapHoldsTheNextOneBack) {
  ServerOptions opt; // the default time limits: no connection is closed for idling here
  opt.port = 0;
  opt.addresses = {"127.0.0.1", "127.0.0.2"}; // two acceptors wait on the one loop
  opt.threads = 1;
  opt.maxConnections = 2;
  Server s(opt,
           [](ResponseWriter &w, Request &) -> asio::awaitable<void> { co_await w.write("ok"); });
  ASSERT_TRUE(s.listen().ok());
  s.start();
  { // at the cap the third connection waits until one closes
    auto a = std::make_unique<RawConn>(s.port());
    RawConn b(s.port());
    a->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(a->read());
    RawConn third(s.port()); // the kernel completes the handshake; we do not accept it yet
    third.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // The other address's accept was already under way: it takes one and gives it back, then
    // waits as well.
    RawConn other(s.port(), "127.0.0.2");
    EXPECT_TRUE(other.peerClosed());
    // Without the cap the answer would be back within a millisecond or two; while held, the
    // waiting acceptors sleep (a spinning one would take most of a core).
    const auto cpu0 = processCpu();
    EXPECT_TRUE(third.quietFor(std::chrono::milliseconds(500)));
    EXPECT_LT(processCpu() - cpu0, std::chrono::milliseconds(100));
    EXPECT_EQ(s.openConnections(), 2u);
    a.reset();
    auto r = third.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
  }
  s.stop();
}

// Stopping and destroying a server whose connections are still open (one idle, one mid-head)
// tears them down after their limits' sweeper is gone from the loop, not before.
TEST(ServerBounds, GoesAwayWithConnectionsOpen) {
  ServerOptions opt;
  opt.port = 0;
  opt.addresses = {"127.0.0.1"};
  opt.threads = 2;
  opt.headerTimeout = std::chrono::milliseconds(100); // short limits: the sweep is running
  auto s = std::make_unique<Server>(
      opt, [](ResponseWriter &w, Request &) -> asio::awaitable<void> { co_await w.write("ok"); });
  ASSERT_TRUE(s->listen().ok());
  s->start();
  RawConn idle(s->port());
  RawConn midHead(s->port());
  midHead.send("GET / HTTP/1.1\r\n");
  for (int i = 0; i < 200 && s->openConnections() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(s->openConnections(), 2u);
  s->stop();
  s.reset();
}

// A further loop's acceptors are made as it starts: from then on it takes connections too. While
// one loop's thread is held by a handler, a new connection is taken and answered by the other; a
// loop that accepted nothing would leave it waiting behind the held one until the hold gives up.
TEST(ServerBounds, EveryLoopTakesConnectionsOnceItRuns) {
  if (!acceptorPerLoop()) GTEST_SKIP() << "the first loop alone accepts here";
  std::promise<void> begun;
  std::promise<void> release;
  std::atomic<bool> gaveUp{false};
  ServerOptions opt;
  opt.port = 0;
  opt.addresses = {"127.0.0.1"};
  opt.threads = 2;
  Server s(opt, [&](ResponseWriter &w, Request &req) -> asio::awaitable<void> {
    if (req.target == "/hold") { // (holds its loop's thread)
      begun.set_value();
      gaveUp = release.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready;
    }
    co_await w.write("ok");
  });
  ASSERT_TRUE(s.listen().ok());
  s.start();
  RawConn held(s.port());
  held.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(begun.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  RawConn next(s.port());
  next.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = next.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  release.set_value();
  auto h = held.read();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->body, "ok");
  EXPECT_FALSE(gaveUp) << "the next connection waited for the held loop";
  s.stop();
}

#if !defined(_WIN32)
// A further loop that cannot be started (here: no descriptor left for its reactor as it starts)
// is reported once, and the loop already serving goes on taking connections.
TEST(ServerBounds, ALoopThatCannotStartLeavesTheOthersServing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own, which this test takes";
#endif
  std::mutex m;
  std::vector<std::string> said;
  ServerOptions opt;
  opt.port = 0;
  opt.addresses = {"127.0.0.1"};
  opt.threads = 2;
  opt.diagnostic = [&](std::string_view line) {
    const std::lock_guard lock(m);
    said.emplace_back(line);
  };
  Server s(opt,
           [](ResponseWriter &w, Request &) -> asio::awaitable<void> { co_await w.write("ok"); });
  ASSERT_TRUE(s.listen().ok());
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  const int lowestFree = dup(0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit tight = was;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree); // no further descriptor
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  s.start();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
  { // (the serving loop's accepts may meet the limit too meanwhile: they wait and try again)
    const std::lock_guard lock(m);
    EXPECT_EQ(std::count_if(said.begin(), said.end(),
                            [](const std::string &l) {
                              return l.starts_with("http: event loop not started: ");
                            }),
              1)
        << fmt::format("{}", fmt::join(said, " | "));
  }
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(qtest::request(s.port(), "GET", "/").body, "ok");
  s.stop();
}
#endif

// However a connection ends, the server counts it closed: its place under the cap comes back.
TEST(ServerBounds, EveryWayAConnectionEndsIsCounted) {
  ServerOptions opt;
  opt.port = 0;
  opt.addresses = {"127.0.0.1"};
  opt.threads = 1;
  opt.idleTimeout = std::chrono::milliseconds(200);
  Server s(opt, [](ResponseWriter &w, Request &req) -> asio::awaitable<void> {
    if (req.target == "/throw") throw std::runtime_error("handler fault");
    co_await w.write("ok");
  });
  ASSERT_TRUE(s.listen().ok());
  s.start();
  struct Case {
    const char *name;
    const char *bytes; // sent first, if any
    bool serverCloses; // the server ends it (else the caller closes after the reply, if any)
  };
  const Case cases[] = {
      {"caller closes while idle", "", false},
      {"caller closes after a reply", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"caller closes mid-head", "GET / HTTP/1.1\r\n", false},
      {"reply with Connection: close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       true},
      {"bad request", "NOT HTTP\r\n\r\n", true},
      {"handler throws", "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"idle limit", "", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    {
      RawConn conn(s.port());
      if (*c.bytes) conn.send(c.bytes);
      if (c.serverCloses) {
        conn.readAll(); // (until it closes: the idle limit bounds the wait)
      } else if (std::string_view(c.bytes).ends_with("\r\n\r\n")) {
        EXPECT_TRUE(conn.read());
      }
    }
    for (int i = 0; i < 400 && s.openConnections() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(s.openConnections(), 0u);
  }
  s.stop();
}
