/*
 * Speaks the client's side of SOCKS5 in lock step: greeting, optional username and password,
 * connect request, reply. talk runs the exchange through send and readExactly, and the first
 * failure ends it; socksConnect then puts the route in front of the reason. Reads ask for no more
 * than the current message needs, so after success the next byte on the connection is the
 * target's.
 */
#include "client/socks.hpp"

#include <boost/asio/ip/address.hpp>

#include <array>

#include "base/text.hpp"
#include "client/conn.hpp"
#include "client/errors.hpp"
#include "client/proxy_env.hpp"
#include "platform/lookup.hpp"

namespace qnet {

namespace {

constexpr char kVersion = 5;
constexpr unsigned char kNoAuth = 0x00;
constexpr unsigned char kUserPass = 0x02;
constexpr unsigned char kNoAcceptable = 0xff;

// Code 5 gives "connection refused"; codes from 9 up lie past the table and are named by number.
std::string replyText(unsigned char code) {
  static constexpr std::array<std::string_view, 9> kTexts = {"succeeded",
                                                             "general SOCKS server failure",
                                                             "connection not allowed by ruleset",
                                                             "network unreachable",
                                                             "host unreachable",
                                                             "connection refused",
                                                             "TTL expired",
                                                             "command not supported",
                                                             "address type not supported"};
  if (code < kTexts.size()) return std::string(kTexts[code]);
  return "unknown code: " + std::to_string(code);
}

// Reads exactly `n` bytes (never more: what follows belongs to the target) into `out`.
boost::asio::awaitable<Status> readExactly(ClientConn &conn, std::size_t n, std::string &out) {
  // Bytes already pending count towards n, and each read asks only for the shortfall.
  while (conn.pending().size() < n) {
    const bool none = conn.pending().empty();
    const error_code ec = co_await conn.readSome(n - conn.pending().size());
    // Whether anything was pending is noted before the read, to tell a close between messages
    // ("EOF") from one in the middle ("unexpected EOF").
    if (ec == boost::asio::error::eof) co_return fail(none ? "EOF" : "unexpected EOF");
    if (ec) co_return fail(cause::io("read", conn.local(), conn.remote(), ec));
  }
  // Copied out first, as consume() gives these bytes up.
  out.assign(conn.pending().substr(0, n));
  conn.consume(n);
  co_return Status();
}

boost::asio::awaitable<Status> send(ClientConn &conn, const std::string &b) {
  // The buffer only refers to b, so the caller must keep b alive and unchanged until the write
  // completes. The second buffer is empty.
  const Moved sent = co_await conn.write({boost::asio::buffer(b), boost::asio::const_buffer()});
  if (sent.ec) co_return fail(cause::io("write", conn.local(), conn.remote(), sent.ec));
  co_return Status();
}

boost::asio::awaitable<Status> talk(ClientConn &conn, const ProxyChoice &proxy,
                                    const std::string &host, const std::string &port) {
  const auto portNumber = parseInt64(port);
  // Checked before anything is sent; the request has just two bytes for the port.
  if (!portNumber || *portNumber < 1 || *portNumber > 0xffff)
    co_return fail("port number out of range " + port);
  // Carries each outgoing message and then its answer: readExactly overwrites it, so whatever is
  // needed from an answer must be used before the next read.
  std::string b;
  // Offered: no authentication, and username/password when the proxy URL names a user.
  if (proxy.hasUser)
    b = {kVersion, 2, static_cast<char>(kNoAuth), static_cast<char>(kUserPass)};
  else
    b = {kVersion, 1, static_cast<char>(kNoAuth)};
  if (auto s = co_await send(conn, b); !s) co_return s;
  if (auto s = co_await readExactly(conn, 2, b); !s) co_return s;
  if (b[0] != kVersion)
    co_return fail("unexpected protocol version " +
                   std::to_string(static_cast<unsigned char>(b[0])));
  const auto method = static_cast<unsigned char>(b[1]);
  if (method == kNoAcceptable) co_return fail("no acceptable authentication methods");
  // A proxy offered both methods may still pick no authentication; the credentials are then not
  // sent and the connect request follows directly.
  if (proxy.hasUser && method == kUserPass) {
    // (An empty password is sent as such.)
    if (proxy.user.empty() || proxy.user.size() > 255 || proxy.password.size() > 255)
      co_return fail("invalid username/password");
    // Each length takes one byte, hence the limit of 255. User "bob" with password "xy" is sent as
    // 1, 3, "bob", 2, "xy".
    b = {1, static_cast<char>(proxy.user.size())};
    b += proxy.user;
    b += static_cast<char>(proxy.password.size());
    b += proxy.password;
    if (auto s = co_await send(conn, b); !s) co_return s;
    if (auto s = co_await readExactly(conn, 2, b); !s) co_return s;
    // This exchange has its own version number, 1, not the 5 of the messages around it.
    if (b[0] != 1) co_return fail("invalid username/password version");
    if (b[1] != 0) co_return fail("username/password authentication failed");
  } else if (proxy.hasUser && method != kNoAuth) {
    co_return fail("unsupported authentication method " + std::to_string(method));
  }

  b = {kVersion, 1, 0}; // CONNECT
  // An address with a zone ("fe80::1%eth0") goes out as a name, since the 16-byte form has no
  // place for the zone.
  const auto parsed =
      host.find('%') == std::string::npos ? hostAddress(host) : std::optional<asio::ip::address>();
  if (parsed) {
    const auto &addr = *parsed;
    if (addr.is_v4() || addr.to_v6().is_v4_mapped()) {
      const auto v4 =
          addr.is_v4() ? addr.to_v4()
                       : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
      b += '\x01';
      for (const auto o : v4.to_bytes())
        b += static_cast<char>(o);
    } else {
      b += '\x04';
      for (const auto o : addr.to_v6().to_bytes())
        b += static_cast<char>(o);
    }
  } else {
    if (host.size() > 255) co_return fail("FQDN too long");
    b += '\x03';
    b += static_cast<char>(host.size());
    b += host;
  }
  // High byte first: port 8080 (0x1f90) goes out as 0x1f, 0x90.
  b += static_cast<char>(*portNumber >> 8);
  b += static_cast<char>(*portNumber & 0xff);
  if (auto s = co_await send(conn, b); !s) co_return s;

  // The fixed part of the reply: version, result, reserved byte, address type. The type decides
  // how much more there is to read.
  if (auto s = co_await readExactly(conn, 4, b); !s) co_return s;
  if (b[0] != kVersion)
    co_return fail("unexpected protocol version " +
                   std::to_string(static_cast<unsigned char>(b[0])));
  if (b[1] != 0) co_return fail("unknown error " + replyText(static_cast<unsigned char>(b[1])));
  if (b[2] != 0) co_return fail("non-zero reserved field");
  // An IPv4 reply leaves 2 + 4 = 6 bytes. For a name, its length byte is read first, so a 9-byte
  // name leaves 2 + 9 = 11.
  std::size_t rest = 2; // the bound address, then its port
  switch (b[3]) {
  case 1: rest += 4; break;
  case 4: rest += 16; break;
  case 3:
    if (auto s = co_await readExactly(conn, 1, b); !s) co_return s;
    rest += static_cast<unsigned char>(b[0]);
    break;
  default:
    co_return fail("unknown address type " + std::to_string(static_cast<unsigned char>(b[3])));
  }
  // The bound address is not used, but it must be read off the connection or its bytes would be
  // taken for the start of the target's answer.
  co_return co_await readExactly(conn, rest, b);
}

} // namespace

// hostPort serves only the error text; the request itself is built from host and port.
boost::asio::awaitable<Status> socksConnect(ClientConn &conn, const ProxyChoice &proxy,
                                            const std::string &host, const std::string &port,
                                            const std::string &hostPort) {
  auto s = co_await talk(conn, proxy, host, port);
  if (s) co_return s;
  co_return fail("socks connect tcp " + conn.remote() + "->" + hostPort + ": " + s.error());
}

} // namespace qnet
