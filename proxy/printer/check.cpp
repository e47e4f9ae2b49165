/*
 * Asks a printer for its home page and turns the answer into a small JSON reply. The handler
 * settles address and port, fetches the page through the client of the loop it runs on, and then
 * narrows the text step by step: page to heading, heading to model, model to resolution. Each
 * failing step writes its own reply and returns, so a request gets one reply. The handler sets no
 * status itself; the "ok" member tells success from failure.
 */
#include "proxy/printer/check.hpp"

#include <boost/asio/this_coro.hpp>
#include <re2/re2.h>

#include "proxy/net/client.hpp"
#include "proxy/net/text.hpp"
#include "proxy/net/url.hpp"
#include "proxy/shell/log.hpp"
#include "proxy/shell/settings.hpp"

namespace qprinter {

namespace {

// Latin-1 mode matches bytes: one invalid UTF-8 byte in a printer's page must not stop the
// pattern from matching, and the capture comes back as the raw bytes.
RE2::Options byteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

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

// The lazy group stops at the first closing tag, and [\s\S] lets a heading span lines, which a
// plain dot would not. The capture points into the page, so it is copied out; markup inside the
// heading stays in the text.
std::optional<std::string> firstHeading(std::string_view page) {
  const RE2 re(R"((?i)<h1[^>]*>([\s\S]*?)<\/h1>)", byteOptions());
  re2::StringPiece text;
  if (!RE2::PartialMatch(re2::StringPiece(page.data(), page.size()), re, &text)) return std::nullopt;
  return std::string(text.data(), text.size());
}

// Walks the lines by cutting the front off a view into the local copy, so results are returned as
// new strings. "Zebra Technologies\r\nAB-300dpi (lab)" skips its first line and gives "AB-300dpi".
std::string modelFromHeading(std::string_view heading) {
  std::string text;
  text.reserve(heading.size());
  for (std::size_t i = 0; i < heading.size(); ++i) {
    // Drops the "\r" of a "\r\n" pair only; a lone "\r" stays and does not end a line.
    if (heading[i] == '\r' && i + 1 < heading.size() && heading[i + 1] == '\n') continue;
    text.push_back(heading[i]);
  }
  std::string_view rest = text;
  while (true) {
    const auto nl = rest.find('\n');
    const std::string_view line = qnet::trimSpace(rest.substr(0, nl));
    if (!line.empty() && qnet::asciiLower(line).find("zebra technologies") == std::string::npos) {
      const auto paren = line.find('(');
      // A line that starts with "(" is kept whole, as cutting there would leave an empty model.
      if (paren != std::string_view::npos && paren >= 1)
        return std::string(qnet::trimSpace(line.substr(0, paren)));
      return std::string(line);
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return "Zebra Printer";
}

int resolutionOf(std::string_view model) {
  const RE2 re(R"((\d{3})dpi)", byteOptions());
  re2::StringPiece digits;
  if (!RE2::PartialMatch(re2::StringPiece(model.data(), model.size()), re, &digits)) return 203;
  // The pattern captures exactly three ASCII digits, so these indexes exist; "300" gives 3 * 100 +
  // 0 * 10 + 0.
  return (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
}

asio::awaitable<void> checkHandler(ResponseWriter& w, Request& r) {
  using qshell::logDebug;
  using qshell::logInfo;
  qshell::setCORS(w);
  w.header().set("Content-Type", "application/json");

  const auto query = qnet::parseQuery(r.rawQuery);
  const std::string ip = qnet::firstValue(query, "ip");
  const std::string portText = qnet::firstValue(query, "port");
  if (ip.empty()) {
    co_await qshell::writeJSON(w, failure(std::string("missing ip parameter")));
    co_return;
  }
  // A missing port and one that cannot be parsed both become 80, so a bad port is not reported as
  // an error.
  const std::int64_t port = portText.empty() ? 80 : qnet::parseInt64(portText).value_or(80);
  // Development mode answers before any connection is made, but after the ip check, so a missing
  // ip fails here as well.
  if (qshell::switches.dev) {
    logInfo("[DEV] Check OK (fake) for {}:{}", ip, port);
    auto reply = identified("DEV-" + ip + "-203dpi", 203, "");
    co_await qshell::writeJSON(w, std::move(reply));
    co_return;
  }

  const std::string base = buildPrinterURL(ip, port);
  logInfo("Checking printer at {} ...", base);
  qnet::ClientRequest req;
  req.url = base + "/";
  req.timeout = qshell::settings.checkTimeout;
  auto& client = qnet::Client::of(co_await asio::this_coro::executor);
  auto result = co_await client.send(std::move(req));
  if (auto* err = std::get_if<qnet::ClientError>(&result)) {
    qshell::logError("Check failed for {}: {}", base, err->text);
    auto reply = failure("Cannot reach printer: " + err->text);
    co_await qshell::writeJSON(w, std::move(reply));
    co_return;
  }
  auto& resp = std::get<qnet::ClientResponse>(result);
  // Any status: a printer's 404 page with the Zebra heading still identifies it.
  auto page = co_await resp.readAll(qshell::settings.pageCap);
  // A page cut off at the cap counts as a failure even if its heading had already arrived.
  if (page.error || page.truncated) {
    co_await qshell::writeJSON(w, failure(std::string("Failed to read response")));
    co_return;
  }
  logDebug("Check response from {}: {}", base, qnet::prefixBytes(page.data, 500));

  // Taken from the address the response reports, not from the one requested above.
  const std::string prefix = resp.url().find("/printer") != std::string::npos ? "/printer" : "";
  const auto heading = firstHeading(page.data);
  if (!heading || qnet::asciiLower(*heading).find("zebra") == std::string::npos) {
    co_await qshell::writeJSON(w, failure(std::string("Not a Zebra printer (no Zebra signature in response)")));
    co_return;
  }
  std::string model = modelFromHeading(*heading);
  // Must come before the model is moved into the reply below.
  const int resolution = resolutionOf(model);
  logInfo("Printer OK: model={}, resolution={}, prefix={}", model, resolution, qnet::quote(prefix));
  auto reply = identified(std::move(model), resolution, prefix);
  co_await qshell::writeJSON(w, std::move(reply));
}

} // namespace qprinter
