// Socket errors in log lines and replies: the same words on every system.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "http/headers.hpp"

// The rows use Asio's names because the numbers behind them differ between systems, Winsock codes
// on Windows and errno values elsewhere. The system's own messages differ as well, so the expected
// words are spelled out in full.
TEST(ErrorText, SocketErrorsInTheSameWordsEverywhere) {
  namespace error = boost::asio::error;
  const struct {
    boost::system::error_code ec;
    const char *text;
  } cases[] = {
      {error::address_in_use, "address already in use"},
      {error::access_denied, "permission denied"},
      {error::connection_refused, "connection refused"},
      {error::connection_reset, "connection reset by peer"},
      {error::connection_aborted, "software caused connection abort"},
      {error::timed_out, "connection timed out"},
      {error::network_unreachable, "network is unreachable"},
      {error::host_unreachable, "no route to host"},
      {error::no_descriptors, "too many open files"},
      {error::no_buffer_space, "no buffer space available"},
  };
  // A failure prints the number, which identifies the code on the system at hand.
  for (const auto &c : cases)
    EXPECT_EQ(qnet::errorText(c.ec), c.text) << c.ec.value();
}
