// For client tests against a RawPeer: every exchange bounded in time, and the peer's answers.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "client/client.hpp"
#include "support/client_fetch.hpp"
#include "support/raw_peer.hpp"

namespace qtest::wire {

using Outcome = qtest::Fetched;

// Every exchange here has a limit, so that a fault shows as a failure rather than a hang.
inline Outcome fetch(boost::asio::io_context &io, qnet::ClientRequest req) {
  if (req.timeout.count() == 0) req.timeout = std::chrono::seconds(10);
  return qtest::fetch(io, req);
}

inline std::string firstLine(const std::string &request) {
  return request.substr(0, request.find("\r\n"));
}

inline RawPeer::Action act(std::string reply, bool close = true, bool reset = false) {
  RawPeer::Action a;
  a.reply = std::move(reply);
  a.close = close;
  a.reset = reset;
  return a;
}

inline RawPeer::Action ok(std::string_view body = "ok") { return {okAnswer(body)}; }

} // namespace qtest::wire
