/*
 * Accepts loopback connections on one thread and serves each accepted one on a thread of its own.
 * That thread collects a request, records it, asks the script for the answer and sends it, until
 * the client ends or the script closes. The records, open sockets, worker list and stop flag are
 * shared under mu_. The script is called outside that lock, so calls for different connections can
 * overlap.
 */
#include "support/raw_peer.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace qtest {

namespace {
#if defined(_WIN32)
// (Asio has started Winsock in this process already.)
constexpr int kShutBoth = SD_BOTH;
constexpr int kNoSignal = 0;
using AddrLen = int;
bool valid(RawPeer::Fd fd) { return fd != INVALID_SOCKET; }
void closeSocket(RawPeer::Fd fd) { ::closesocket(fd); }
#else
constexpr int kShutBoth = SHUT_RDWR;
// Writing to a connection the client has closed would raise SIGPIPE and end the test process; with
// this flag send only fails.
constexpr int kNoSignal = MSG_NOSIGNAL;
using AddrLen = socklen_t;
bool valid(RawPeer::Fd fd) { return fd >= 0; }
void closeSocket(RawPeer::Fd fd) { ::close(fd); }
#endif
} // namespace

RawPeer::RawPeer(Script script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the system picks a free one, read back below.
  if (::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      ::listen(listener_, 64) != 0)
    throw std::runtime_error("raw peer: cannot listen on loopback");
  AddrLen len = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      const Fd fd = ::accept(listener_, nullptr, nullptr);
      if (!valid(fd)) return;
      std::lock_guard lock(mu_);
      // A connection accepted while the destructor runs gets no worker: its socket would have
      // missed the shutdown pass, and the join could then wait forever.
      if (stopping_) {
        closeSocket(fd);
        return;
      }
      open_.push_back(fd);
      workers_.emplace_back([this, fd, n = connections_++] { serve(fd, n); });
    }
  });
}

RawPeer::~RawPeer() {
  {
    // Shutting down ends a worker's blocked recv, and the worker then closes its own socket. The
    // lock is let go before the joins because finish() takes it.
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (const Fd fd : open_)
      ::shutdown(fd, kShutBoth);
  }
  // (Closing wakes the blocked accept on Windows, shutting down does on Linux.)
  ::shutdown(listener_, kShutBoth);
  closeSocket(listener_);
  acceptor_.join();
  for (auto &w : workers_)
    w.join();
}

std::vector<std::string> RawPeer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int RawPeer::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

void RawPeer::serve(Fd fd, int conn) {
  auto finish = [this, fd] {
    // Removed and closed under one lock, so the destructor can't shut down a descriptor number
    // that was reused meanwhile.
    std::lock_guard lock(mu_);
    std::erase(open_, fd);
    closeSocket(fd);
  };
  std::string in;
  char buf[8192];
  for (int req = 0;; ++req) {
    std::size_t headEnd = std::string::npos;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        finish();
        return;
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    std::string lower = in.substr(0, headEnd);
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    // The 17 skips the searched text itself, CRLF and colon included, so parsing starts at the
    // value.
    if (const auto cl = lower.find("\r\ncontent-length:"); cl != std::string::npos)
      length = std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
    while (in.size() < headEnd + 4 + length) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    const std::string request = in.substr(0, std::min(in.size(), headEnd + 4 + length));
    // Bytes past this request stay in the buffer and begin the next one.
    in.erase(0, request.size());
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    const Action a = script_(conn, req, request);
    for (std::size_t off = 0; off < a.reply.size();) {
      const auto n =
          ::send(fd, a.reply.data() + off, static_cast<int>(a.reply.size() - off), kNoSignal);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    if (a.reset) {
      // Lingering for zero seconds makes the close send RST.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&l), sizeof l);
    }
    if (a.close || a.reset) {
      if (a.closeAfterMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(a.closeAfterMs));
      finish();
      return;
    }
  }
}

} // namespace qtest
