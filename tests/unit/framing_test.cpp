// The framing decisions of a reply head, without sockets.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/block_cache.hpp"
#include "server/response_writer.hpp"
#include "support/loop.hpp"

using namespace qnet;

// Each row frames one head and checks four results: the lines added, the handler's fields that are
// left, and whether the connection stays open and the body is chunked. The added lines are
// compared as one string, so their order counts too.
TEST(FrameReply, Table) {
  struct Case {
    const char *name;
    // As the rows use it: the status first, then true for HEAD, and 11 or 10 for the HTTP version.
    // The fifth value is false while more body is to come; the body bytes so far and the date text
    // close the list.
    FrameInput in;
    Headers headers;
    std::string extra;             // the lines the server adds
    std::vector<std::string> kept; // the handler's header names still there
    bool keepAlive;
    bool chunked;
  };
  auto hs = [](std::initializer_list<std::pair<const char *, const char *>> l) {
    Headers h;
    for (const auto &[n, v] : l)
      h.add(n, v);
    return h;
  };
  const std::string date = "Date: D\r\n";
  // The rows pair up around one question: can the client tell where the body ends? A finished body
  // of 5 bytes gets "Content-Length: 5", and an unfinished one is chunked in HTTP/1.1. HTTP/1.0
  // has no chunks, so there the end of the connection marks the end. A HEAD reply whose length is
  // unknown gets no length, since a zero would claim that the body is empty.
  const Case cases[] = {
      {"small body gets a length and a type",
       {200, false, 11, true, true, "hello", "D"},
       {},
       date + "Content-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n",
       {},
       true,
       false},
      {"body still coming: chunked",
       {200, false, 11, true, false, "<html>x", "D"},
       hs({{"Content-Type", "text/html"}}),
       date + "Transfer-Encoding: chunked\r\n",
       {"Content-Type"},
       true,
       true},
      {"HTTP/1.0 body still coming: closed",
       {200, false, 10, true, false, "x", "D"},
       hs({{"Content-Type", "a/b"}}),
       date,
       {"Content-Type"},
       false,
       false},
      {"HTTP/1.0 keep-alive with a length",
       {200, false, 10, true, true, "", "D"},
       {},
       date + "Content-Length: 0\r\nConnection: keep-alive\r\n",
       {},
       true,
       false},
      {"304 drops type, length and coding",
       {304, false, 11, true, true, "", "D"},
       hs({{"Content-Type", "text/html"},
           {"Content-Length", "9"},
           {"Transfer-Encoding", "chunked"},
           {"ETag", "e"}}),
       date,
       {"ETag"},
       true,
       false},
      {"204 keeps its type",
       {204, false, 11, true, true, "", "D"},
       hs({{"Content-Type", "text/html"}, {"Content-Length", "9"}}),
       date,
       {"Content-Type"},
       true,
       false},
      {"encoded body is not sniffed",
       {200, false, 11, true, true, "\x1f\x8b", "D"},
       hs({{"Content-Encoding", "gzip"}}),
       date + "Content-Length: 2\r\n",
       {"Content-Encoding"},
       true,
       false},
      {"blank encoding does not stop sniffing",
       {200, false, 11, true, true, "hi", "D"},
       hs({{"Content-Encoding", ""}}),
       date + "Content-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n",
       {"Content-Encoding"},
       true,
       false},
      {"handler's length is honoured",
       {200, false, 11, true, false, "abc", "D"},
       hs({{"Content-Length", "10"}, {"Content-Type", "a/b"}}),
       date,
       {"Content-Length", "Content-Type"},
       true,
       false},
      {"handler's close",
       {200, false, 11, true, true, "", "D"},
       hs({{"Connection", "close"}}),
       date + "Content-Length: 0\r\nConnection: close\r\n",
       {},
       false,
       false},
      {"HEAD final without body: no length",
       {200, true, 11, true, true, "", "D"},
       {},
       date,
       {},
       true,
       false},
      {"HEAD not final without length: closed",
       {200, true, 11, true, false, "", "D"},
       {},
       date + "Connection: close\r\n",
       {},
       false,
       false},
      {"own Date kept",
       {200, false, 11, true, true, "", "D"},
       hs({{"Date", "x"}}),
       "Content-Length: 0\r\n",
       {"Date"},
       true,
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // frameReply takes fields out of the headers, as with the handler's Connection, so it works on
    // a copy of the row's.
    Headers h = c.headers;
    std::string extra;
    const Frame f = frameReply(c.in, h, extra);
    EXPECT_EQ(extra, c.extra);
    std::vector<std::string> kept;
    for (const auto &field : h)
      kept.push_back(field.name);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(f.keepAlive, c.keepAlive);
    EXPECT_EQ(f.chunked, c.chunked);
  }
}

// Storage given back after a reply that grew it large is let go; a usual one is kept.
TEST(BlockCache, HandsOutOnlyBlocksOfTheSizeAsked) {
  qnet::BlockCache cache;
  void *a = cache.take(100);
  cache.give(a, 100);
  void *other = cache.take(200); // not the kept block of 100 bytes
  // The first block is still held by the cache and so still allocated, which means a new one can't
  // have its address.
  EXPECT_NE(other, a);
  cache.give(other, 200); // another size while blocks are kept: back to the heap
  // One block is kept, the one of 100 bytes; the next take proves it by getting the same address.
  EXPECT_EQ(cache.kept(), 1U);
  EXPECT_EQ(cache.take(100), a);
  cache.give(a, 100);
}

// Each case takes storage from a new pool, grows it and gives it back, so the pool's count is 1 if
// the storage was kept and 0 if it was let go.
TEST(ReplyPool, DropsGrownStorage) {
  struct Case {
    std::string name;
    std::function<void(ReplyStorage &)> grow;
    bool kept;
  };
  const Case cases[] = {
      {"small reply",
       [](ReplyStorage &s) {
         for (int i = 0; i < 12; ++i)
           s.headers.add("Access-Control-Allow-Origin", "*");
         // The head of 600 bytes, the body of 2048 and the 12 fields together must stay within
         // what the pool keeps.
         s.head.assign(600, 'h');
         s.body.assign(2048, 'b');
       },
       true},
      {"large head", [](ReplyStorage &s) { s.head.assign(std::size_t{1} << 20, 'h'); }, false},
      {"large body", [](ReplyStorage &s) { s.body.assign(std::size_t{64} << 10, 'b'); }, false},
      {"many fields",
       [](ReplyStorage &s) {
         for (int i = 0; i < 2000; ++i)
           s.headers.add("X", "y");
         s.headers.clear(); // cleared fields keep their storage
       },
       false},
      {"long values",
       [](ReplyStorage &s) {
         // Only four fields, but 4 times 16 KiB of values: the bytes in the values must count, not
         // just the number of fields.
         for (int i = 0; i < 4; ++i)
           s.headers.add("X-Long", std::string(std::size_t{16} << 10, 'v'));
       },
       false},
  };
  for (const auto &c : cases) {
    ReplyPool pool;
    auto s = pool.take();
    c.grow(*s);
    // Letting go of the handle is what returns the storage, so the count is read only after this.
    s.reset(); // given back
    EXPECT_EQ(pool.kept(), c.kept ? 1u : 0u) << c.name;
  }
  // A request's storage likewise.
  for (const std::size_t targetSize : {std::size_t{200}, std::size_t{64} << 10}) {
    // One target of 200 bytes and one of 65536; the expected count follows from the pool's own
    // limit.
    RequestPool pool;
    auto r = pool.take();
    r->target.assign(targetSize, 't');
    r->headers.add("Host", "x");
    r.reset();
    EXPECT_EQ(pool.kept(), targetSize < RequestPool::kKeptBytes ? 1u : 0u) << targetSize;
  }
}

namespace {

// A connection that records what the writer hands it, and where those bytes lie.
class RecordingSink final : public ReplySink {
public:
  asio::awaitable<boost::system::error_code>
  write(std::array<asio::const_buffer, 3> bufs) override {
    for (const auto &b : bufs) {
      // An unused buffer may be empty, and its address would say nothing about where bytes came
      // from.
      if (b.size() == 0) continue;
      wire.append(static_cast<const char *>(b.data()), b.size());
      // The address is kept beside the bytes, so a test can tell the caller's memory from a copy
      // with the same content.
      places.push_back(b.data());
    }
    co_return boost::system::error_code{};
  }
  asio::awaitable<bool> beforeHead() override { co_return false; }
  ReplyStorage &storage() override { return store; }

  ReplyStorage store;
  std::string wire;
  std::vector<const void *> places;
};

} // namespace

TEST(ResponseWriter, LargeWriteGoesOutWithoutACopy) {
  const std::string big(10'000, 'x');
  struct Case {
    const char *name;
    int version;
    const char *length; // a declared Content-Length, or none
    std::string first;  // written before the large piece
    std::string wantBody;
  };
  // The small start and the large piece share one chunk: 2 + 10000 = 10002 bytes, 2712 in
  // hexadecimal, or 2710 when nothing was buffered. With 5000 declared, 2 bytes are used by the
  // start and 4998 of the large piece still fit. The HTTP/1.0 row has no framing around the body
  // at all.
  const Case cases[] = {
      {"chunked, small start buffered", 11, nullptr, "ab", "2712\r\nab" + big + "\r\n0\r\n\r\n"},
      {"chunked, nothing buffered", 11, nullptr, "", "2710\r\n" + big + "\r\n0\r\n\r\n"},
      {"declared length cuts", 11, "5000", "ab", "ab" + big.substr(0, 4998)},
      {"HTTP/1.0, closed after", 10, nullptr, "<html>", "<html>" + big},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    Request req;
    req.method = "GET";
    req.version = c.version;
    asio::io_context io;
    // The lambda's captures live in a temporary that lasts until runCoro returns, so the coroutine
    // must be finished by then.
    qtest::runCoro(io, [&]() -> asio::awaitable<bool> {
      ResponseWriter w(sink, req);
      if (c.length) w.header().set("Content-Length", c.length);
      if (!c.first.empty()) {
        EXPECT_TRUE(co_await w.write(c.first));
      }
      // The result is not checked here, as this write goes past the declared length in one of the
      // rows.
      co_await w.write(big);
      co_await w.finish();
      co_return true;
    }());
    const auto end = sink.wire.find("\r\n\r\n");
    // Stops here when no head was sent; the offset below would otherwise wrap round to 3.
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(sink.wire.substr(end + 4), c.wantBody);
    // The large piece went out from the caller's own bytes, and the reply storage stayed small.
    EXPECT_NE(std::find(sink.places.begin(), sink.places.end(), big.data()), sink.places.end());
    // Had the large piece been buffered, the storage would have grown to 10000 bytes or more.
    EXPECT_LT(sink.store.body.capacity(), big.size());
    // The type is guessed from the body's start, the large piece included.
    const std::string wantType = c.first == "<html>" ? "text/html" : "text/plain";
    // The row with a declared length is left out of the type check.
    if (!c.length) {
      EXPECT_NE(sink.wire.find("Content-Type: " + wantType), std::string::npos) << sink.wire;
    }
  }
}

// A piece of the request body passed on before the body is settled is copied first: settling
// reads the rest of the body into the memory that piece lies in.
TEST(ResponseWriter, PieceOfAnUnreadBodyIsCopiedBeforeSettling) {
  // Stands for a connection whose request body is still unread. Just before the head goes out it
  // overwrites the memory the handler's piece lies in, so a writer that kept only the address
  // would send the wrong letters.
  class SettlingSink final : public ReplySink {
  public:
    asio::awaitable<boost::system::error_code>
    write(std::array<asio::const_buffer, 3> bufs) override {
      for (const auto &b : bufs)
        wire.append(static_cast<const char *>(b.data()), b.size());
      co_return boost::system::error_code{};
    }
    asio::awaitable<bool> beforeHead() override {
      // The size stays 5000, so the string needs no new memory and the letters change in place.
      piece.assign(piece.size(), 'z'); // the drained rest lands where the piece was
      co_return false;
    }
    ReplyStorage &storage() override { return store; }
    [[nodiscard]] bool bodyUnread() const override { return true; }

    ReplyStorage store;
    std::string wire;
    std::string piece = std::string(5000, 'a');
  };
  SettlingSink sink;
  Request req;
  req.method = "POST";
  asio::io_context io;
  qtest::runCoro(io, [&]() -> asio::awaitable<bool> {
    ResponseWriter w(sink, req);
    // The writer is given a view of the sink's own piece, the very bytes that settling overwrites.
    co_await w.write(sink.piece);
    co_await w.finish();
    co_return true;
  }());
  // 5000 is 1388 in hexadecimal. The search wants one whole chunk of the old letter followed by
  // the last chunk, so a single overwritten byte fails it.
  EXPECT_NE(sink.wire.find("1388\r\n" + std::string(5000, 'a') + "\r\n0\r\n\r\n"),
            std::string::npos);
}
