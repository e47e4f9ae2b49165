// An answer head made regular before Beast frames it: CRLF line ends, continuation lines joined,
// and a Content-Length beside a chunked Transfer-Encoding taken out wherever it stands.
#include <gtest/gtest.h>

#include "client/answer.hpp"

TEST(RegularHead, LinesJoinedAndLengthsBesideChunkedDropped) {
  const std::pair<const char *, const char *> cases[] = {
      {"HTTP/1.1 200 OK\nA: 1\n\n", "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nA:  x \r\n  y\r\n\t\r\n z\r\nB:\r\n\r\n",
       "HTTP/1.1 200 OK\r\nA: x y z\r\nB: \r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nA: 1\r\ncontent-length: 7\r\n"
       "Transfer-Encoding: gzip,\r\n chunked\r\nB: 2\r\n\r\n",
       "HTTP/1.1 200 OK\r\nA: 1\r\nTransfer-Encoding: gzip, chunked\r\nB: 2\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: gzip\r\n\r\n"},
  };
  for (const auto &[in, want] : cases) {
    std::string out;
    ASSERT_TRUE(qnet::regularHead(in, out).ok()) << in;
    EXPECT_EQ(out, want) << in;
  }
}
