// A socket the loop is told holds nothing: whatever arrives afterwards still reaches the read that
// waits for it (the loop skips only the first try, never a report).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <string>

#include "platform/socket.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Pair {
  explicit Pair(asio::io_context &io) : ours(io), theirs(io) {
    tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    ours.connect(listener.local_endpoint());
    listener.accept(theirs);
    ours.non_blocking(true);
  }
  tcp::socket ours, theirs;
};

TEST(SocketReadiness, WhatArrivesAfterTheMarkIsRead) {
  struct Case {
    const char *name;
    bool readFirst; // the read waits before the peer acts (or the peer acts first, unpolled)
    bool close;     // the peer ends the connection instead of writing
  };
  for (const Case c :
       {Case{"bytes, read waiting", true, false}, Case{"bytes, not yet polled", false, false},
        Case{"end, read waiting", true, true}, Case{"end, not yet polled", false, true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Pair p(io);
    std::array<char, 16> buf{};
    boost::system::error_code got = asio::error::would_block;
    std::size_t n = 0;
    qnet::expectNothingToRead(p.ours);
    auto act = [&] {
      if (c.close)
        p.theirs.close();
      else
        asio::write(p.theirs, asio::buffer(std::string("hello")));
    };
    if (!c.readFirst) act();
    p.ours.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t k) {
      got = ec;
      n = k;
    });
    if (c.readFirst) act();
    io.run_for(std::chrono::seconds(10)); // (a bound, should the read be lost)
    if (c.close) {
      EXPECT_EQ(got, asio::error::eof);
    } else {
      EXPECT_FALSE(got) << got.message();
      EXPECT_EQ(std::string(buf.data(), n), "hello");
    }
  }
}

} // namespace
