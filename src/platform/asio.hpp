// The event loop's names as the whole code base spells them: `asio::` for Boost.Asio (one alias
// for every namespace of the project), and `tuple`, the completion token of a coroutine step whose
// error comes back as a value (every awaited I/O operation checks its error code instead of
// catching an exception).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace qnet {

inline constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

} // namespace qnet
