// Sends one request through the loop's outbound client and reads the whole answer: the one way
// client tests run an exchange. Also proxy settings from given variables, and a pause on a loop.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/client.hpp"
#include "client/proxy_env.hpp"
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
    o.finalURL = resp.url();
    auto whole = co_await resp.readAll();
    o.body = whole.data;
    o.error = whole.error;
    // (Taken once the body is read: the head must stand as it was, trailers or not.)
    for (const auto &[name, value] : resp.headers())
      o.headers.emplace_back(name, value);
    co_return o;
  }());
}

// The body, or "error: " and the error's text.
inline std::string bodyOrError(const Fetched &o) {
  return o.error ? "error: " + o.error->text : o.body;
}

// GET `url` trusting `ca` (5 s at most): the body, or "error: " and the error's text.
inline std::string getText(boost::asio::io_context &io, const std::string &url,
                           const std::string &ca) {
  qnet::ClientRequest req{"GET", url};
  req.caFile = ca;
  req.timeout = std::chrono::seconds(5);
  return bodyOrError(fetch(io, req));
}

// A whole 200 answer with this body.
inline std::string okAnswer(std::string_view body) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
}

// Proxy settings as these variables would give them.
inline qnet::ProxySettings settingsOf(std::map<std::string, std::string> vars) {
  static std::map<std::string, std::string> env;
  env = std::move(vars);
  return qnet::ProxySettings::fromEnvironment([](const char *n) -> const char * {
    const auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

// Lets the loop run for a while.
inline void pause(boost::asio::io_context &io, std::chrono::milliseconds d) {
  runCoro(io, [&]() -> boost::asio::awaitable<bool> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return true;
  }());
}

} // namespace qtest
