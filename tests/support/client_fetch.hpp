// Sends one request through the loop's outbound client and reads the whole answer (client tests).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/client.hpp"
#include "http/headers.hpp"
#include "support/loop.hpp"

namespace qtest {

struct Fetched {
  int status = 0;
  std::string body, finalURL;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<qnet::ClientError> error; // the request's, or the body's
  // The first value of a header, "<none>" when absent.
  [[nodiscard]] std::string header(std::string_view n) const {
    for (const auto &[k, v] : headers)
      if (qnet::iequals(k, n)) return v;
    return "<none>";
  }
};

inline Fetched fetch(boost::asio::io_context &io, const qnet::ClientRequest &req) {
  return runCoro(io, [&]() -> boost::asio::awaitable<Fetched> {
    Fetched o;
    auto &client = qnet::Client::of(co_await boost::asio::this_coro::executor);
    auto r = co_await client.send(req);
    if (auto *e = std::get_if<qnet::ClientError>(&r)) {
      o.error = *e;
      co_return o;
    }
    auto &resp = std::get<qnet::ClientResponse>(r);
    o.status = resp.status();
    o.headers = resp.headers();
    o.finalURL = resp.url();
    auto whole = co_await resp.readAll();
    o.body = whole.data;
    o.error = whole.error;
    co_return o;
  }());
}

} // namespace qtest
