/*
 * Turns a print job into one form POST to the printer and answers the caller by its outcome:
 * success on status 200, otherwise a 502 error.
 */
#include "printer/print.hpp"

#include "client/client.hpp"
#include "shell/log.hpp"
#include "url/url.hpp"

namespace qprinter {

using qshell::logError;
using qshell::logInfo;

asio::awaitable<void> printHandler(const qshell::Context &ctx, qnet::Client &client,
                                   ResponseWriter &w, Request &r) {
  // Comes before the intake, which may itself write an error reply.
  qshell::setCORS(w);
  auto job = co_await jobIntake(w, r);
  if (!job) co_return;
  // Tested after the intake, so dev mode still refuses a bad job.
  if (ctx.switches.dev) {
    logInfo("[DEV] Print OK (fake) for {}:{}", shownAddress(job->IP), job->Port);
    co_await qshell::statusReply(w);
    co_return;
  }
  // A job without a port arrives here with 80, set by the intake, so its base has no port suffix.
  const std::string base = buildPrinterURL(job->IP, job->Port);
  const std::string shown = qnet::redactPassword(base); // a password never reaches the log
  logInfo("Print request for {}{} ...", shown, job->Prefix);
  auto req = printerFormRequest(base, *job, FormVariant::Print, ctx.settings.printTimeout);
  req.selfPort = r.localPort();
  auto result = co_await client.send(std::move(req));
  if (auto *err = std::get_if<qnet::ClientError>(&result)) {
    const std::string text = "Print request failed: " + err->text;
    co_await qshell::errorReply(w, text, 502);
    logError("Print POST failed: {}", err->text);
    co_return;
  }
  auto &resp = std::get<qnet::ClientResponse>(result);
  if (resp.status() == 200) {
    co_await qshell::statusReply(w);
    logInfo("Print OK for {}", shown);
    co_return;
  }
  // A 404 from the printer reaches the caller as 502 "Printer returned 404: " plus the excerpt.
  co_await refusedReply(w, resp, "Printer", ctx.settings.excerptCap);
}

} // namespace qprinter
