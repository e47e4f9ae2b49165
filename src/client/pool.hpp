// The loop's pool of idle outbound connections.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/conn.hpp"
#include "platform/loop_timer.hpp"

namespace qnet {

// Idle connections of one loop, most recently used first out: at most 64, each closed after
// 90 s unused, and dropped at once when its peer closes it (or sends anything) while idle.
class ClientPool {
public:
  explicit ClientPool(asio::io_context &io) : io_(io) {}
  // An idle connection for `key` that is still quiet as far as the loop can know, or none (two
  // trips through the loop's queue first, no system call).
  asio::awaitable<std::shared_ptr<ClientConn>> take(const std::string &key);
  void put(std::shared_ptr<ClientConn> conn);
  void shutdown();
  [[nodiscard]] std::size_t idle() const { return idle_.size(); }

  static constexpr std::size_t kMaxIdle = 64;
  static constexpr std::chrono::seconds kIdleTime{90};

private:
  void watch(const std::shared_ptr<ClientConn> &conn);
  void drop(const ClientConn *conn);
  void scheduleExpiry();

  asio::io_context &io_;
  std::vector<std::shared_ptr<ClientConn>> idle_; // oldest first
  std::unique_ptr<LoopTimer> timer_;
  bool timerSet_ = false;
  bool shut_ = false;
};

} // namespace qnet
