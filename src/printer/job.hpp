// What /print and /preview share: the job body and its intake, the printer base URL, and the
// ZPL text prepared for the printer's web form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/client.hpp"
#include "platform/asio.hpp"
#include "shell/front.hpp"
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

// Decodes the first JSON value of a body into a job; nullopt when it is not a valid job body
// (syntax error, wrong top-level or member type). The literal null yields an empty job.
std::optional<previewRequest> decodeJob(std::string_view body);

// Finds where the first JSON value of a body ends while the body arrives piece by piece, so
// that reading can stop there. Only a top-level object, array or string can end before the body
// does; anything else (a number, a literal, a syntax error) is decided at the end of the body.
class FirstValueEnd {
public:
  // Feeds the next bytes; true once the first value is complete (the bytes after it in this
  // piece, and later pieces, are not needed).
  bool feed(std::string_view piece);

private:
  int depth_ = 0;
  bool started_ = false, scalar_ = false, inString_ = false, escaped_ = false, done_ = false;
};

// POST only, a decodable body, non-empty IP and ZPL; port 0 becomes 80. On failure the error
// reply has been written and nullopt is returned. Logs nothing.
asio::awaitable<std::optional<previewRequest>> jobIntake(ResponseWriter &w, Request &r);

// A printer address as log lines show it: a password in it as "***".
inline std::string shownAddress(std::string_view ip) {
  return qnet::redactPassword("http://" + std::string(ip)).substr(7);
}

// "http://host" for port 80, else "http://host:port"; the host goes in byte for byte.
std::string buildPrinterURL(std::string_view host, std::int64_t port);
// Trims Unicode white space at both ends, then removes every CR, LF, tab and form feed.
std::string cleanZPL(std::string_view zpl);
// Form encoding for the data field: only letters, digits, "-", "." and "_" stay; blank is "+".
std::string encodeZPL(std::string_view zpl);

inline constexpr std::string_view kFormType = "application/x-www-form-urlencoded;charset=utf-8";
enum class FormVariant { Print, Preview };
// The printer's "/zpl" form body carrying the prepared ZPL text.
std::string printerForm(std::string_view preparedZPL, FormVariant v);
// printerForm(encodeZPL(cleanZPL(zpl)), v) built in one allocation of the exact size, with one
// pass to measure and one to write (labels with pictures run to tens of megabytes).
std::string printerFormFor(std::string_view zpl, FormVariant v);
// Where the form goes: base URL, prefix exactly as received, "/zpl".
inline std::string formTarget(std::string_view base, std::string_view prefix) {
  return std::string(base) + std::string(prefix) + "/zpl";
}

// The POST of the printer's form for a job: form target, body with the prepared ZPL text, form
// content type, the printer time limit.
qnet::ClientRequest printerFormRequest(std::string_view base, const previewRequest &job,
                                       FormVariant v);

// The first 200 bytes of a refused answer's body.
inline std::string_view bodyExcerpt(std::string_view body) { return body.substr(0, 200); }

// A peer refused (status other than 200): error reply 502 "<who> returned <status>: <excerpt>".
// Only as much of its body is read as the excerpt needs (bounded by the excerpt cap).
asio::awaitable<void> refusedReply(ResponseWriter &w, qnet::ClientResponse &resp,
                                   std::string_view who);

} // namespace qprinter
