// Starts a coroutine as the bottom of its own stack of frames, without the entry frame co_spawn
// puts under it (and the two work guards that frame holds): a long-lived coroutine, such as a
// connection waiting for its next request, then holds one heap block fewer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>

#include <utility>

#include "platform/asio.hpp"

namespace qnet {

// What a coroutine started so returns: Asio's own type for the bottom frame of a coroutine stack
// (co_spawn's entry frame is one). It awaits awaitables and operations as any coroutine does.
using Spawned = asio::awaitable<asio::detail::awaitable_thread_entry_point, asio::any_io_executor>;

// Runs `coroutine` on `ex` at once, on the calling thread (which must be the one running `ex`),
// until its first wait. Nothing waits for it to end, so it must catch what it throws: an
// exception out of it would leave the event loop's run().
inline void spawn(Spawned coroutine, const asio::any_io_executor &ex) {
  asio::detail::awaitable_thread<asio::any_io_executor>(
      std::move(coroutine), ex, asio::cancellation_slot(), asio::cancellation_state())
      .launch();
}

} // namespace qnet
