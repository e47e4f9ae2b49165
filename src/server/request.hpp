// A request as handlers see it: the parsed head, and a body that the handler reads when its
// steps say so (a failed read is the handler's to answer).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/storage_pool.hpp"
#include "http/headers.hpp"
#include "platform/asio.hpp"

namespace qnet {

struct RequestPiece {
  std::string_view data;            // valid until the next read
  bool end = false;                 // the body is complete (data is empty then)
  std::optional<std::string> error; // "unexpected EOF", "http: request body too large", …
};

struct WholeBody {
  std::string data; // what was read, also when the read failed
  std::optional<std::string> error;
};

// Where a body's bytes come from (the connection).
class BodySource {
public:
  virtual ~BodySource() = default;
  virtual asio::awaitable<RequestPiece> readBody() = 0;
};

class RequestBody {
public:
  RequestBody() = default;
  explicit RequestBody(BodySource *source) : source_(source) {}

  // The next piece. After the end or a failure every further read answers the same.
  asio::awaitable<RequestPiece> read();
  // Reads to the end; beyond `limit` bytes the read fails with "http: request body too large".
  asio::awaitable<WholeBody>
  readAll(std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

private:
  BodySource *source_ = nullptr; // none: an empty body
};

struct Request {
  std::string method;
  std::string target;   // as received
  std::string path;     // decoded, without the query
  std::string rawQuery; // after the first "?", as received
  int version = 11;     // 10 or 11
  Headers headers;
  RequestBody body;
  std::string remoteAddr; // 127.0.0.1:5000 or [::1]:5000
  std::string localAddr;  // where the connection was accepted: 127.0.0.1:8900

  // The port of localAddr (0 when unknown).
  [[nodiscard]] std::uint16_t localPort() const;
  // Empties it for the next request on its loop, keeping the room its texts and fields hold.
  void clear();
};

std::size_t heldBytes(const Request &r);

// Requests' storage, kept by each loop from one request to the next.
using RequestPool = StoragePool<Request>;

} // namespace qnet
