#include "client/tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <map>

#include "base/text.hpp"
#include "client/conn.hpp"
#include "http/headers.hpp"
#include "platform/asio.hpp"
#include "platform/tls.hpp"

namespace qnet {

using asio::ip::tcp;
namespace {

// A TLS session over the socket: the session encrypts and decrypts in memory, and the bytes move
// between it and the socket here, on the loop.
class Stream final : public TlsStream {
public:
  Stream(std::unique_ptr<TlsSession> session, tcp::socket sock)
      : tls_(std::move(session)), sock_(std::move(sock)) {}
  // TLS inside TLS: the records go through the stream below instead of the socket.
  Stream(std::unique_ptr<TlsSession> session, std::unique_ptr<TlsStream> below)
      : tls_(std::move(session)), sock_(below->socket().get_executor()), below_(std::move(below)) {}

  tcp::socket &socket() override { return below_ ? below_->socket() : sock_; }

  [[nodiscard]] bool holdsUnread() const override {
    return tls_->holdsUnread() || (below_ && below_->holdsUnread());
  }

  // Sends what the session has written.
  asio::awaitable<error_code> flush() {
    for (;;) {
      const std::size_t n = tls_->take(buf_.data(), buf_.size());
      if (n == 0) break;
      const auto piece = asio::buffer(buf_.data(), n);
      if (below_) {
        const Moved sent = co_await below_->write({piece, asio::const_buffer()});
        if (sent.ec) co_return sent.ec;
        continue;
      }
      auto [ec, w] = co_await asio::async_write(sock_, piece, tuple);
      if (ec) co_return ec;
    }
    co_return error_code{};
  }

  // Gives the session what the peer sent next.
  asio::awaitable<error_code> fill() {
    std::size_t n = 0;
    if (below_) {
      const Moved got = co_await below_->readSome(asio::buffer(buf_));
      if (got.ec) co_return got.ec;
      n = got.bytes;
    } else {
      auto [ec, got] = co_await sock_.async_read_some(asio::buffer(buf_), tuple);
      if (ec) co_return ec;
      n = got;
    }
    tls_->give(buf_.data(), n);
    co_return error_code{};
  }

  asio::awaitable<Status> handshake() {
    for (;;) {
      auto step = tls_->handshake();
      // (Sent even when the step failed: it may hold the alert that tells the peer why.)
      const error_code sent = co_await flush();
      if (sent) co_return fail("write: " + errorText(sent));
      if (!step) co_return std::move(step).failure();
      if (*step) co_return Status();
      const error_code got = co_await fill();
      if (got == asio::error::eof) co_return fail("EOF");
      if (got) co_return fail("read: " + errorText(got));
    }
  }

  asio::awaitable<Moved> readSome(asio::mutable_buffer b) override {
    for (;;) {
      const TlsRead r = tls_->read(static_cast<char *>(b.data()), b.size());
      switch (r.kind) {
      case TlsRead::Kind::data: co_return Moved{{}, r.bytes};
      case TlsRead::Kind::end: co_return Moved{asio::error::eof, 0};
      case TlsRead::Kind::broken: co_return Moved{asio::error::connection_reset, 0};
      case TlsRead::Kind::needInput: break;
      }
      if (auto ec = co_await flush()) co_return Moved{ec, 0}; // (post-handshake messages)
      // An end without TLS's own closing message reads as the end too.
      if (auto ec = co_await fill()) co_return Moved{ec, 0};
    }
  }

  asio::awaitable<Moved> write(std::array<asio::const_buffer, 2> bufs) override {
    std::size_t total = 0;
    for (const auto &b : bufs) {
      for (std::size_t off = 0; off < b.size();) {
        const std::size_t n =
            tls_->write(static_cast<const char *>(b.data()) + off, b.size() - off);
        if (n == 0) co_return Moved{asio::error::broken_pipe, total};
        off += n;
        if (auto ec = co_await flush()) co_return Moved{ec, total};
        total += n;
      }
    }
    co_return Moved{{}, total};
  }

private:
  std::unique_ptr<TlsSession> tls_;
  tcp::socket sock_;                 // unused (closed) with a stream below
  std::unique_ptr<TlsStream> below_; // an https proxy's TLS, for TLS to the target inside it
  std::array<char, kTlsInputPiece> buf_{};
};

} // namespace

struct TlsContexts::Impl {
  std::map<std::string, std::unique_ptr<TlsContext>> byCA;
};

TlsContexts::TlsContexts() : impl_(std::make_unique<Impl>()) {}
TlsContexts::~TlsContexts() = default;

asio::awaitable<Status> TlsContexts::handshake(ClientConn &conn, const std::string &host,
                                               const std::string &caFile) {
  auto &ctx = impl_->byCA[caFile];
  if (!ctx) {
    auto made = makeTlsContext(caFile);
    if (!made) co_return std::move(made).failure();
    ctx = std::move(*made);
  }
  // The identity the certificate must prove; without it only the chain would be checked.
  if (host.empty())
    co_return fail(
        "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  auto session = ctx->session(host);
  if (!session) co_return fail("tls: cannot verify a certificate for " + quote(host));
  std::unique_ptr<Stream> stream;
  if (conn.hasTls())
    stream = std::make_unique<Stream>(std::move(session), conn.takeTls());
  else
    stream = std::make_unique<Stream>(std::move(session), std::move(conn.socket()));
  auto *raw = stream.get();
  conn.useTls(std::move(stream));
  co_return co_await raw->handshake();
}

} // namespace qnet
