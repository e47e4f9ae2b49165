// The SOCKS5 proxy handshake (RFC 1928, with username/password from RFC 1929) over an outbound
// connection already made to the proxy: afterwards the connection leads to the target.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "base/result.hpp"

namespace qnet {

class ClientConn;
struct ProxyChoice;

// Asks the proxy to connect to host:port (a host name is handed to the proxy as it is, as the
// reference client does for socks5 and socks5h alike). Fails in the reference's words:
// "socks connect tcp 127.0.0.1:1080->printer.lan:80: unknown error connection refused".
boost::asio::awaitable<Status> socksConnect(ClientConn &conn, const ProxyChoice &proxy,
                                            const std::string &host, const std::string &port,
                                            const std::string &hostPort);

} // namespace qnet
