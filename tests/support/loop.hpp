// Runs one coroutine to completion on a private event loop (for client tests).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>

namespace qtest {

template <typename T> T runCoro(boost::asio::io_context &io, boost::asio::awaitable<T> aw) {
  std::optional<T> out;
  std::exception_ptr err;
  boost::asio::co_spawn(io, std::move(aw), [&](const std::exception_ptr &e, T v) {
    err = e;
    if (!e) out = std::move(v);
  });
  io.restart();
  while (!out && !err)
    io.run_one();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

} // namespace qtest
