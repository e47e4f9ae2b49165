// Reads on one socket after a read that came back short. The event loop may take a short read
// for "all that had arrived" and wait for the next arrival before reading again; nothing the
// peer sends may be missed for it: not its later bytes, not its end, not its reset, not the bytes
// behind urgent data (a read stops short at it), whether they came with the first bytes (and the
// loop has already seen them) or after the first read.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#if !defined(_WIN32)
#include <poll.h>
#endif

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

enum class Then { More, End, Reset, Urgent };

void act(tcp::socket &peer, Then then) {
  switch (then) {
  case Then::More:
    asio::write(peer, asio::buffer(std::string_view("def")));
    peer.shutdown(tcp::socket::shutdown_send);
    break;
  case Then::End: peer.shutdown(tcp::socket::shutdown_send); break;
  case Then::Reset:
    peer.set_option(asio::socket_base::linger(true, 0));
    peer.close();
    break;
  case Then::Urgent: // one urgent byte (not part of the stream), then more; no end
    peer.send(asio::buffer(std::string_view("!")), tcp::socket::message_out_of_band);
    asio::write(peer, asio::buffer(std::string_view("def")));
    break;
  }
}

// Until the peer's last act has reached our side (or a bounded wait has passed).
void awaitArrival(tcp::socket &ours, Then then) {
#if defined(_WIN32)
  (void)ours;
  (void)then;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
#else
  pollfd p{ours.native_handle(), static_cast<short>(then == Then::Urgent ? POLLPRI : POLLRDHUP), 0};
  ::poll(&p, 1, 2000);
#endif
}

struct Outcome {
  std::string text;
  error_code end;
  bool hung = false;
};

} // namespace

TEST(SocketReads, AfterAShortReadNothingTheCallerSendsIsMissed) {
  struct Case {
    const char *name;
    bool together; // the act reaches us before the first read (and the loop has seen it)
    Then then;
    std::string_view want;
  };
  const Case cases[] = {
    {"later bytes, then the end", false, Then::More, "abcdef"},
    {"the end after the bytes", false, Then::End, "abc"},
    {"a reset after the bytes", false, Then::Reset, ""},
    {"bytes and the end at once", true, Then::More, "abcdef"},
    {"the end with the bytes", true, Then::End, "abc"},
    {"a reset with the bytes", true, Then::Reset, ""},
#if !defined(_WIN32)
    {"urgent data and more after the bytes", false, Then::Urgent, "abcdef"},
    {"urgent data and more with the bytes", true, Then::Urgent, "abcdef"},
#endif
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket peer(io);
    peer.connect(acceptor.local_endpoint());
    tcp::socket ours = acceptor.accept();
    asio::write(peer, asio::buffer(std::string_view("abc")));
    if (c.together) {
      act(peer, c.then);
      awaitArrival(ours, c.then);
      // The loop sees the arrival while no read waits (a loop without work would not look).
      auto work = asio::make_work_guard(io);
      io.poll();
    }
    Outcome out;
    auto reads = [&]() -> asio::awaitable<void> {
      std::array<char, 64> buf{};
      bool first = true;
      for (;;) {
        auto [ec, n] =
            co_await ours.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        out.text.append(buf.data(), n);
        if (ec) {
          out.end = ec;
          co_return;
        }
        if (c.then == Then::Urgent && out.text.size() >= c.want.size()) co_return;
        if (first && !c.together) act(peer, c.then);
        first = false;
      }
    };
    auto guard = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(io, std::chrono::seconds(10));
      co_await t.async_wait(asio::use_awaitable);
      out.hung = true;
    };
    using namespace asio::experimental::awaitable_operators;
    asio::co_spawn(io, reads() || guard(), asio::detached);
    io.restart();
    io.run();
    EXPECT_FALSE(out.hung) << "the read waited for an arrival that had already come";
    if (c.then == Then::Reset) {
      // The bytes ahead of a reset may or may not be delivered; the read must end with an error.
      EXPECT_TRUE(std::string_view("abc").starts_with(out.text)) << out.text;
      EXPECT_TRUE(out.end) << out.end.message();
    } else {
      EXPECT_EQ(out.text, c.want);
      if (c.then != Then::Urgent) {
        EXPECT_EQ(out.end, asio::error::eof) << out.end.message();
      }
    }
  }
}
