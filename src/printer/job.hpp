// The printer folder: /check, /print and /preview, the handlers that speak to label printers
// through their built-in web pages. It may use shell (front, log, settings), client, url, base
// and platform's Asio alias and large buffers; never passthrough.
//
// This header holds what /print and /preview share: the job body and its intake, the form
// request, and the reply to a refusal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "client/client.hpp"
#include "platform/asio.hpp"
#include "printer/printer_form.hpp"
#include "shell/front.hpp"
#include "shell/settings.hpp"
#include "url/url.hpp"

namespace qprinter {

using qnet::Request;
using qnet::ResponseWriter;
// The JSON job; keys "ip", "port", "prefix", "zpl" (any letter case).
struct previewRequest { // NOLINT(readability-identifier-naming): the service's own name
  std::string IP;
  std::int64_t Port = 0;
  std::string Prefix;
  std::string ZPL;
};

// Decodes the first JSON value of a body into a job; fails with "Invalid JSON body" when it is
// not a valid job body (syntax error, wrong top-level or member type). The literal null yields
// an empty job.
qnet::Result<previewRequest> decodeJob(std::string_view body);

// The same decoding while the body arrives piece by piece: each piece is decoded as it comes, so
// the body is never held whole.
class JobDecoder {
public:
  // `declared`: the body's declared length (0: none), the most a label text's room grows to.
  // `scanLabel` false: every string goes through the JSON parser, as the label text did before
  // the decoder read it itself (the reference the tests hold that scan to).
  explicit JobDecoder(std::size_t declared, bool scanLabel = true);
  ~JobDecoder();
  JobDecoder(const JobDecoder &) = delete;
  JobDecoder &operator=(const JobDecoder &) = delete;

  // Decodes the next piece. True once the body's first value is complete, as FirstValueEnd
  // finds it: the bytes after it, in this piece and later ones, are not needed.
  bool feed(std::string_view piece);
  // The job from the bytes fed (where the body ended or broke off), as decodeJob gives it.
  qnet::Result<previewRequest> finish();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// POST only, a decodable body, non-empty IP and ZPL; port 0 becomes 80. On failure the error
// reply has been written and the failure holds its text. Logs nothing.
asio::awaitable<qnet::Result<previewRequest>> jobIntake(ResponseWriter &w, Request &r);

// A printer address as log lines show it: a password in it as "***".
inline std::string shownAddress(std::string_view ip) {
  return qnet::redactPassword("http://" + std::string(ip)).substr(7);
}

// The POST of the printer's form for a job: form target, body with the prepared ZPL text, form
// content type, the printer time limit.
qnet::ClientRequest printerFormRequest(std::string_view base, const previewRequest &job,
                                       FormVariant v, std::chrono::milliseconds timeout);

// The first 200 bytes of a refused answer's body.
inline std::string_view bodyExcerpt(std::string_view body) { return body.substr(0, 200); }

// A peer refused (status other than 200): error reply 502 "<who> returned <status>: <excerpt>".
// Only as much of its body is read as the excerpt needs (at most `excerptCap` bytes).
asio::awaitable<void> refusedReply(ResponseWriter &w, qnet::ClientResponse &resp,
                                   std::string_view who, std::size_t excerptCap);

} // namespace qprinter
