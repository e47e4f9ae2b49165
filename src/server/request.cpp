/*
 * Pulls a request's body from its source, by piece or whole, and empties and measures a Request so
 * its storage can serve again.
 */
#include "server/request.hpp"

#include "base/text.hpp"
#include "url/host.hpp"

namespace qnet {

asio::awaitable<RequestPiece> RequestBody::read() {
  if (!source_) co_return RequestPiece{{}, true, std::nullopt};
  co_return co_await source_->readBody();
}

asio::awaitable<WholeBody> RequestBody::readAll(std::uint64_t limit) {
  WholeBody out;
  for (;;) {
    auto piece = co_await read();
    if (piece.error) {
      out.error = std::move(piece.error);
      co_return out;
    }
    if (piece.end) co_return out;
    // Checked before appending: with a limit of 10 and 8 bytes held, a piece of 3 fails and the 8
    // stay.
    if (out.data.size() + piece.data.size() > limit) {
      out.error = "http: request body too large";
      co_return out;
    }
    out.data.append(piece.data);
  }
}

void Request::clear() {
  method.clear();
  target.clear();
  path.clear();
  rawQuery.clear();
  version = 11;
  headers.clear();
  // Drops the pointer to the old source, which a reused Request must not read through.
  body = RequestBody();
  remoteAddr.clear();
  localAddr.clear();
}

std::size_t heldBytes(const Request &r) {
  std::size_t n = r.headers.heldBytes();
  // Capacity, since clear() empties the texts but keeps their memory.
  for (const std::string *s :
       {&r.method, &r.target, &r.path, &r.rawQuery, &r.remoteAddr, &r.localAddr})
    n += s->capacity();
  return n;
}

std::uint16_t Request::localPort() const {
  const auto port = parseInt64(splitHost(localAddr).port);
  // The range check comes before the cast, which would turn 70000 into 4464.
  return port && *port > 0 && *port <= 65535 ? static_cast<std::uint16_t>(*port) : 0;
}

} // namespace qnet
