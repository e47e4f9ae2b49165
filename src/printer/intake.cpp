// What /print and /preview share beyond the job decoder: the job intake, the form request and
// the reply to a refusal.
#include "printer/job.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace qprinter {

asio::awaitable<qnet::Result<previewRequest>> jobIntake(ResponseWriter &w, Request &r) {
  if (r.method != "POST") {
    co_await qshell::errorReply(w, "POST required", 405);
    co_return qnet::fail("POST required");
  }
  // The body is read up to the end of its first JSON value, and decoded as it comes: a body
  // that breaks off after a complete object still holds a job; one that breaks off before is
  // not decodable.
  std::size_t declared = 0;
  if (const auto *cl = r.headers.get("Content-Length"))
    if (const auto n = qnet::parseInt64(*cl); n && *n > 0) declared = static_cast<std::size_t>(*n);
  JobDecoder decoder(declared);
  for (;;) {
    auto piece = co_await r.body.read();
    if (piece.error || piece.end) break;
    if (decoder.feed(piece.data)) break;
  }
  auto job = decoder.finish();
  if (!job) {
    co_await qshell::errorReply(w, job.error(), 400);
    co_return std::move(job).failure();
  }
  if (job->IP.empty() || job->ZPL.empty()) {
    co_await qshell::errorReply(w, "Missing ip or zpl", 400);
    co_return qnet::fail("Missing ip or zpl");
  }
  if (job->Port == 0) job->Port = 80;
  co_return job;
}

qnet::ClientRequest printerFormRequest(std::string_view base, const previewRequest &job,
                                       FormVariant v, std::chrono::milliseconds timeout) {
  qnet::ClientRequest req;
  req.method = "POST";
  req.url = formTarget(base, job.Prefix);
  req.body = printerFormFor(job.ZPL, v);
  req.headers.add("Content-Type", kFormType);
  req.timeout = timeout;
  return req;
}

asio::awaitable<void> refusedReply(ResponseWriter &w, qnet::ClientResponse &resp,
                                   std::string_view who, std::size_t excerptCap) {
  // A read failure is not reported: what was read counts.
  auto whole = co_await resp.readAll(excerptCap);
  const std::string text =
      fmt::format("{} returned {}: {}", who, resp.status(), bodyExcerpt(whole.data));
  co_await qshell::errorReply(w, text, 502);
}

} // namespace qprinter
