#include "printer/preview.hpp"

#include "printer/page.hpp"

#include "base/text.hpp"
#include "client/client.hpp"
#include "shell/log.hpp"
#include "url/url.hpp"

namespace qprinter {

using qshell::logDebug;
using qshell::logError;
using qshell::logInfo;

namespace {

// Copies the picture to the caller as it arrives; the failure's text when it breaks off or the
// caller has gone. A picture that breaks off is not reported as success: with nothing sent yet
// the caller gets the error reply; once the head has gone out the connection is ended without
// completing the reply, so the caller sees an incomplete transfer.
asio::awaitable<qnet::Status> copyPicture(ResponseWriter &w, qnet::ClientResponse &resp,
                                          std::string_view failPrefix) {
  w.header().set("Content-Type", "image/png");
  for (;;) {
    auto piece = co_await resp.read();
    if (piece.error) {
      if (w.discard()) {
        const std::string text = std::string(failPrefix) + piece.error->text;
        co_await qshell::errorReply(w, text, 502);
      } else {
        w.abort();
      }
      co_return qnet::fail(std::move(piece.error->text));
    }
    if (piece.end) co_return qnet::Status{};
    if (!co_await w.write(piece.data)) co_return qnet::fail(w.writeError());
  }
}

// The copy and its log line: the printer path logs a picture that arrived whole; the renderer
// path stays silent then. A failed copy is logged on both.
asio::awaitable<void> relayPicture(ResponseWriter &w, qnet::ClientResponse &resp,
                                   std::string_view failPrefix, const std::string &source,
                                   bool logSuccess) {
  const auto copied = co_await copyPicture(w, resp, failPrefix);
  if (!copied)
    logError("Preview image transfer failed for {}: {}", source, copied.error());
  else if (logSuccess)
    logInfo("Preview OK for {}", source);
}

asio::awaitable<void> devPreview(const qshell::Settings &s, qnet::Client &client, ResponseWriter &w,
                                 const previewRequest &job) {
  logInfo("[DEV] Preview via Labelary for {}:{}", shownAddress(job.IP), job.Port);
  qnet::ClientRequest req;
  req.method = "POST";
  req.url = s.rendererURL;
  req.body = cleanZPL(job.ZPL); // the renderer takes the text itself, not form-encoded
  req.headers.add("Content-Type", "application/x-www-form-urlencoded");
  req.timeout = s.renderTimeout;
  req.caFile = s.caFile;
  auto result = co_await client.send(std::move(req));
  if (auto *err = std::get_if<qnet::ClientError>(&result)) {
    const std::string text = "Labelary request failed: " + err->text;
    co_await qshell::errorReply(w, text, 502);
    co_return;
  }
  auto &resp = std::get<qnet::ClientResponse>(result);
  if (resp.status() != 200) {
    co_await refusedReply(w, resp, "Labelary", s.excerptCap);
    co_return;
  }
  co_await relayPicture(w, resp, "Labelary request failed: ", s.rendererURL, false);
}

} // namespace

asio::awaitable<void> previewHandler(const qshell::Context &ctx, qnet::Client &client,
                                     ResponseWriter &w, Request &r) {
  qshell::setCORS(w);
  auto job = co_await jobIntake(w, r);
  if (!job) co_return;
  if (ctx.switches.dev) {
    co_await devPreview(ctx.settings, client, w, *job);
    co_return;
  }
  const auto &s = ctx.settings;
  const std::string base = buildPrinterURL(job->IP, job->Port);
  const std::string shown = qnet::redactPassword(base); // a password never reaches the log
  logInfo("Preview request for {}{} ...", shown, job->Prefix);
  auto form = printerFormRequest(base, *job, FormVariant::Preview, s.printTimeout);
  form.selfPort = r.localPort();
  logDebug("POST {}", qnet::redactPassword(form.url));
  auto formResult = co_await client.send(std::move(form));
  if (auto *err = std::get_if<qnet::ClientError>(&formResult)) {
    const std::string text = "Printer request failed: " + err->text;
    co_await qshell::errorReply(w, text, 502);
    logError("POST to printer failed: {}", err->text);
    co_return;
  }
  auto &formResp = std::get<qnet::ClientResponse>(formResult);
  if (formResp.status() != 200) {
    co_await refusedReply(w, formResp, "Printer", s.excerptCap);
    co_return;
  }
  auto page = co_await formResp.readAll(s.pageCap);
  if (page.error || page.truncated) {
    co_await qshell::errorReply(w, "Failed to read printer response", 502);
    co_return;
  }
  logDebug("Preview HTML response: {}", qnet::prefixBytes(page.data, 600));
  const auto name = imageName(page.data);
  if (!name) {
    co_await qshell::errorReply(w, "Could not parse image name from printer response", 502);
    logError("No image name found in HTML response");
    co_return;
  }

  qnet::ClientRequest image;
  image.url = base + job->Prefix + "/" + *name;
  image.timeout = s.printTimeout;
  image.selfPort = r.localPort();
  logDebug("GET {}", qnet::redactPassword(image.url));
  auto imageResult = co_await client.send(std::move(image));
  if (auto *err = std::get_if<qnet::ClientError>(&imageResult)) {
    const std::string text = "Failed to fetch PNG: " + err->text;
    co_await qshell::errorReply(w, text, 502);
    co_return;
  }
  auto &imageResp = std::get<qnet::ClientResponse>(imageResult);
  if (imageResp.status() != 200) {
    const std::string text = fmt::format("PNG request returned {}", imageResp.status());
    co_await qshell::errorReply(w, text, 502);
    co_return;
  }
  co_await relayPicture(w, imageResp, "Failed to fetch PNG: ", shown, true);
}

} // namespace qprinter
