// A loopback listener with its own event loop on its own thread, for the test peers: each
// accepted connection is handed to the peer on that loop. Declared last in a peer, so that it
// stops (and its loop goes, with what runs on it) before the rest of the peer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <thread>

namespace qtest {

class AcceptLoop {
public:
  using Accepted = std::function<void(boost::asio::ip::tcp::socket)>;
  // Listens on 127.0.0.1 at a port of the system's choice and runs the loop.
  explicit AcceptLoop(Accepted accepted);
  ~AcceptLoop();
  AcceptLoop(const AcceptLoop &) = delete;
  AcceptLoop &operator=(const AcceptLoop &) = delete;

  [[nodiscard]] boost::asio::io_context &io() { return io_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }

private:
  boost::asio::awaitable<void> acceptAll();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acc_{io_};
  Accepted accepted_;
  std::uint16_t port_ = 0;
  std::thread th_;
};

} // namespace qtest
