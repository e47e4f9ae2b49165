// TLS for outbound connections, over memory: a session takes the bytes the peer sent and gives
// the bytes to send, and the caller moves them between it and a socket (or an outer TLS session)
// on its own loop. Linux: OpenSSL, loaded on the first context; Windows: SChannel (SSPI) with the
// certificate store. Both check the peer's identity the same way and fail with the same words
// ("tls: failed to verify certificate: x509: certificate signed by unknown authority").
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace qnet {

// What a read of plaintext found.
struct TlsRead {
  enum class Kind {
    data,      // `bytes` of plaintext were read
    needInput, // send what take() gives, then give() what the peer sends next
    end,       // the peer closed TLS with its closing message
    broken,    // a fault in the peer's records: the session is done
  };
  Kind kind = Kind::needInput;
  std::size_t bytes = 0;
};

// One client connection's TLS. Every step may leave bytes to send: take() them after each call.
class TlsSession {
public:
  TlsSession() = default;
  virtual ~TlsSession() = default;
  TlsSession(const TlsSession &) = delete;
  TlsSession &operator=(const TlsSession &) = delete;
  TlsSession(TlsSession &&) = delete;
  TlsSession &operator=(TlsSession &&) = delete;

  // The bytes the peer sent next, given only when a step asked for input, at most
  // kTlsInputPiece at a time (the session holds no more than a record and one such piece).
  virtual void give(const char *data, std::size_t size) = 0;
  // Up to `room` of the bytes to send, copied out; 0 once none are left.
  virtual std::size_t take(char *out, std::size_t room) = 0;
  // One step of the handshake: true once done and the peer's certificate verified for the host;
  // false when it needs input; else why it failed ("tls: failed to verify certificate: ...").
  virtual Result<bool> handshake() = 0;
  // Plaintext received, up to `room` bytes.
  virtual TlsRead read(char *out, std::size_t room) = 0;
  // Encrypts a first part of `data` (at least a byte) into the bytes to send and says how much;
  // 0 when the session can send nothing more.
  virtual std::size_t write(const char *data, std::size_t size) = 0;
  // Whether bytes received are held inside, not yet read (records, or plaintext of one).
  [[nodiscard]] virtual bool holdsUnread() const = 0;
};

// The most a caller gives a session at once.
inline constexpr std::size_t kTlsInputPiece = std::size_t{16} * 1024;

// The roots trusted and the settings shared by the sessions made from it; made once per CA file
// and kept (sessions keep what they need of it, so it may go before them).
class TlsContext {
public:
  TlsContext() = default;
  virtual ~TlsContext() = default;
  TlsContext(const TlsContext &) = delete;
  TlsContext &operator=(const TlsContext &) = delete;
  TlsContext(TlsContext &&) = delete;
  TlsContext &operator=(TlsContext &&) = delete;

  // A session that sends `host` as the server name (a host name; an address is sent as none)
  // and checks the certificate against it (a host name against its DNS names, an address against
  // its IP addresses). nullptr when `host` names no identity a certificate can prove.
  virtual std::unique_ptr<TlsSession> session(const std::string &host) = 0;
};

// Trusts the roots in the PEM file `caFile` only, or with none the system's (and those in the
// file SSL_CERT_FILE names); fails with "tls: ..." words.
Result<std::unique_ptr<TlsContext>> makeTlsContext(const std::string &caFile);

} // namespace qnet
