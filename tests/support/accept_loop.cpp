/*
 * Binds a loopback listener, queues the accept coroutine and only then starts the thread that runs
 * the loop, so the port is known before any connection is handed on; destruction stops the loop
 * and joins the thread.
 */
#include "support/accept_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/asio.hpp"

namespace qtest {

using asio::ip::tcp;

AcceptLoop::AcceptLoop(Accepted accepted) : accepted_(std::move(accepted)) {
  acc_.open(tcp::v4());
  acc_.bind({asio::ip::make_address("127.0.0.1"), 0});
  acc_.listen();
  port_ = acc_.local_endpoint().port();
  asio::co_spawn(io_, acceptAll(), asio::detached);
  th_ = std::thread([this] { io_.run(); });
}

asio::awaitable<void> AcceptLoop::acceptAll() {
  for (;;) {
    auto [ec, s] = co_await acc_.async_accept(qnet::tuple);
    if (ec) co_return;
    accepted_(std::move(s));
  }
}

AcceptLoop::~AcceptLoop() {
  io_.stop();
  th_.join();
}

} // namespace qtest
