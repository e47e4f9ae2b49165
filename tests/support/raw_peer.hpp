// A peer that speaks raw bytes: it reads each request (head and declared body) and answers as
// its script says, byte for byte, so tests can send what no well-behaved server would.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qtest {

class RawPeer {
public:
  // The system's socket handle.
#if defined(_WIN32)
  using Fd = std::uintptr_t;
#else
  using Fd = int;
#endif
  struct Action {
    std::string reply;     // written as it stands
    bool close = false;    // then the connection is closed
    bool reset = false;    // then the connection is reset (RST), not closed
    int closeAfterMs = -1; // with close: wait this long after the reply first
  };
  // conn: the connection's number from 0; req: the request's number on it from 0.
  using Script = std::function<Action(int conn, int req, const std::string &request)>;

  explicit RawPeer(Script script);
  ~RawPeer();
  RawPeer(const RawPeer &) = delete;
  RawPeer &operator=(const RawPeer &) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Every request received so far, head and body, in order.
  [[nodiscard]] std::vector<std::string> requests() const;
  [[nodiscard]] int connections() const;

private:
  void serve(Fd fd, int conn);

  Script script_;
  Fd listener_{};
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
  std::vector<Fd> open_;
  int connections_ = 0;
  bool stopping_ = false;
};

} // namespace qtest
