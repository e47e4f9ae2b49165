// One exchange: a request through its redirects to the final answer, and that answer's body as
// its reader takes it, under one time limit.
//
// Contract: Client::send makes it, aims it (aim) and sends (roundTrip) once per request, the
// redirect policy deciding in between; settle() then fixes the final head, and the
// ClientResponse owns it from there (status, headers, url, read). Destroying it ends the
// exchange: its connection goes back to the pool when the answer was read to its end (or the
// rest of it has already arrived), and is closed otherwise.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/block_cache.hpp"
#include "base/result.hpp"
#include "base/storage_pool.hpp"
#include "client/client.hpp"
#include "client/gzip.hpp"
#include "client/transport.hpp"
#include "platform/asio.hpp"
#include "platform/sweeper.hpp"
#include "url/url.hpp"

namespace qnet {

struct Client::Impl {
  explicit Impl(asio::io_context &io) : sweeper(io), transport(io) {}
  Sweeper sweeper;
  Transport transport;
  StoragePool<Headers> answerFields;   // what answers' fields are read into
  StoragePool<ClientRequest> requests; // what requests are made in
  BlockCache exchanges;                // what exchanges are made in
  bool shut = false;
};

class Exchange {
public:
  Exchange(Client::Impl &im, Client::HeldRequest r);
  ~Exchange();
  Exchange(const Exchange &) = delete;
  Exchange &operator=(const Exchange &) = delete;

  [[nodiscard]] const ClientRequest &request() const { return *req_; }

  // ---- the requests, for the redirect policy
  // Aims the next request at `url` (its scheme and host checked).
  Status aim(ParsedURL url);
  void limit(std::chrono::milliseconds d) { deadline_.arm(d); }
  // Sends the request as aimed and reads the answer's head.
  asio::awaitable<Status> roundTrip();
  // Reads a little of a redirect's body, so that its connection can serve the next request,
  // and lets go of it.
  asio::awaitable<void> leave();
  // The next request is a GET without a body.
  void asGet();
  // The caller's credentials and cookies stay behind from now on.
  void stripSensitive() { strip_ = true; }
  [[nodiscard]] int requests() const { return requests_; }
  [[nodiscard]] const std::string &method() const { return method_; }
  [[nodiscard]] const ParsedURL &target() const { return url_; }
  // The URL named in failure texts from now on (the Location that was refused).
  void name(std::string url) {
    urlText_ = std::move(url);
    urlWritten_ = true;
  }
  // Fixes the final head; the body is read from here on.
  void settle();

  // ---- the answer
  [[nodiscard]] int status() const { return hop_.reply.head.status; }
  [[nodiscard]] const Headers &headers() const { return hop_.reply.head.headers; }
  [[nodiscard]] const std::string &url() const;
  asio::awaitable<BodyPiece> read();

  // The error shown for `cause`: shaped `Get "url": cause` before the head, the cause alone
  // after it, the time limit's own text once it has passed.
  [[nodiscard]] ClientError fail(std::string cause) const;

private:
  static void expire(void *self);
  // Keeps the connection when the answer has been read to its end, or closes it.
  void finish();
  void bodyEnded();
  // The body cannot be read further: the failure is kept and the connection closed.
  BodyPiece broken(std::string cause, bool closeConn);

  Client::Impl &im_;
  // The loop's storage for the answer's fields: they are read into it, and it goes back with them.
  StoragePool<Headers>::Held fieldStorage_;
  Client::HeldRequest req_;
  Deadline deadline_;
  HopState hop_;

  // The current request.
  std::string method_;
  std::string_view body_; // the request's own (not copied); empty once a redirect drops it
  ParsedURL url_;
  // As written back, for texts and url(): written when first asked for (most exchanges never
  // name their URL).
  mutable std::string urlText_;
  mutable bool urlWritten_ = false;
  int requests_ = 0;
  bool strip_ = false;

  bool headDone_ = false;
  bool ended_ = false;
  std::optional<ClientError> bodyError_;
  std::unique_ptr<GzipReader> gzip_;
};

} // namespace qnet
