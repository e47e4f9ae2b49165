/*
 * Answers a printer probe with one JSON object whose "ok" member tells the outcome, next to either
 * an error text or what was identified. The query names the printer; in dev mode a made-up
 * identity is returned, otherwise the page is fetched, read up to a cap and judged by its heading.
 * Each step that fails writes its own reply and returns, so the later steps can rely on the
 * earlier ones.
 */
#include "printer/check.hpp"

#include "printer/page.hpp"

#include "base/text.hpp"
#include "client/client.hpp"
#include "shell/log.hpp"
#include "url/url.hpp"

namespace qprinter {

namespace {

qnet::JsonObject failure(std::string error) {
  qnet::JsonObject o;
  o.emplace_back("ok", false);
  o.emplace_back("error", std::move(error));
  return o;
}

qnet::JsonObject identified(std::string model, int resolution, std::string prefix) {
  qnet::JsonObject o;
  o.emplace_back("ok", true);
  o.emplace_back("model", std::move(model));
  o.emplace_back("resolution", std::int64_t{resolution});
  o.emplace_back("prefix", std::move(prefix));
  return o;
}

} // namespace

asio::awaitable<void> checkHandler(const qshell::Context &ctx, qnet::Client &client,
                                   ResponseWriter &w, Request &r) {
  using qshell::logDebug;
  using qshell::logInfo;
  // Headers are set once here, ahead of all the branches, because each of them writes a reply.
  qshell::setCORS(w);
  w.header().set("Content-Type", "application/json");

  const auto query = qnet::parseQuery(r.rawQuery);
  const std::string ip = qnet::firstValue(query, "ip");
  const std::string portText = qnet::firstValue(query, "port");
  if (ip.empty()) {
    co_await qshell::writeJSON(w, failure(std::string("missing ip parameter")));
    co_return;
  }
  // An absent or unparsable port falls back to 80: "abc" gives 80, "9100" stays 9100.
  const std::int64_t port = portText.empty() ? 80 : qnet::parseInt64(portText).value_or(80);
  // Comes after the ip test, so a missing ip fails in dev mode too. An ip of "p1" yields the model
  // "DEV-p1-203dpi" and an empty prefix.
  if (ctx.switches.dev) {
    logInfo("[DEV] Check OK (fake) for {}:{}", shownAddress(ip), port);
    auto reply = identified("DEV-" + ip + "-203dpi", 203, "");
    co_await qshell::writeJSON(w, std::move(reply));
    co_return;
  }

  const std::string base = buildPrinterURL(ip, port);
  const std::string shown = qnet::redactPassword(base); // a password never reaches the log
  logInfo("Checking printer at {} ...", shown);
  qnet::ClientRequest req;
  req.url = base + "/";
  req.timeout = ctx.settings.checkTimeout;
  req.selfPort = r.localPort();
  auto result = co_await client.send(std::move(req));
  if (auto *err = std::get_if<qnet::ClientError>(&result)) {
    qshell::logError("Check failed for {}: {}", shown, err->text);
    auto reply = failure("Cannot reach printer: " + err->text);
    co_await qshell::writeJSON(w, std::move(reply));
    co_return;
  }
  // The error case has returned, so this get cannot throw.
  auto &resp = std::get<qnet::ClientResponse>(result);
  // Any status: a printer's 404 page with the Zebra heading still identifies it.
  auto page = co_await resp.readAll(ctx.settings.pageCap);
  // A page cut off at the cap counts as a failure, even if its heading had already arrived.
  if (page.error || page.truncated) {
    co_await qshell::writeJSON(w, failure(std::string("Failed to read response")));
    co_return;
  }
  logDebug("Check response from {}: {}", shown, qnet::prefixBytes(page.data, 500));

  // Judged by the URL the response reports, not by the page's content.
  const std::string prefix = resp.url().find("/printer") != std::string::npos ? "/printer" : "";
  const auto heading = firstHeading(page.data);
  // The empty test must come first: the signature test dereferences the heading.
  if (!heading || !hasMakerSignature(*heading)) {
    co_await qshell::writeJSON(
        w, failure(std::string("Not a Zebra printer (no Zebra signature in response)")));
    co_return;
  }
  std::string model = modelFromHeading(*heading);
  const int resolution = resolutionOf(model);
  logInfo("Printer OK: model={}, resolution={}, prefix={}", model, resolution, qnet::quote(prefix));
  // The model is moved only now, after the resolution and the log line have read it.
  auto reply = identified(std::move(model), resolution, prefix);
  co_await qshell::writeJSON(w, std::move(reply));
}

} // namespace qprinter
