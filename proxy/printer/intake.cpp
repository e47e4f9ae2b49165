// The job intake shared by /print and /preview (kept apart from the pure helpers in job.cpp).
#include "proxy/printer/job.hpp"

namespace qprinter {

asio::awaitable<std::optional<previewRequest>> jobIntake(ResponseWriter &w, Request &r) {
  if (r.method != "POST") {
    co_await qshell::errorReply(w, "POST required", 405);
    co_return std::nullopt;
  }
  auto job = decodeJob(r.body);
  if (!job) {
    co_await qshell::errorReply(w, "Invalid JSON body", 400);
    co_return std::nullopt;
  }
  if (job->IP.empty() || job->ZPL.empty()) {
    co_await qshell::errorReply(w, "Missing ip or zpl", 400);
    co_return std::nullopt;
  }
  if (job->Port == 0) job->Port = 80;
  co_return job;
}

} // namespace qprinter
