#include "passthrough/proxy.hpp"

#include <algorithm>
#include <chrono>

#include "base/text.hpp"
#include "client/client.hpp"
#include "passthrough/target.hpp"
#include "platform/asio.hpp"
#include "shell/log.hpp"
#include "shell/settings.hpp"
#include "url/url.hpp"

namespace qpass {

using qshell::logDebug;
using qshell::logError;
using qshell::logInfo;

constexpr std::string_view kFormType = "application/x-www-form-urlencoded;charset=utf-8";

namespace {

// The target when it is the one parameter the query holds (as most callers send it), written
// into `out`: the first value of "target" read as the query parser reads it, no map of parameters
// built. False when another parameter would be appended.
bool targetAlone(std::string_view raw, std::string &out) {
  bool found = false;
  std::string name;
  std::string other; // (values that are not the target's: only checked)
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    const std::string_view piece = raw.substr(0, amp);
    raw.remove_prefix(amp == std::string_view::npos ? raw.size() : amp + 1);
    // (Pieces the query parser skips are skipped here too.)
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    const auto eq = piece.find('=');
    if (!qnet::unescapeQuery(piece.substr(0, eq), name)) continue;
    const bool first = !found && name == "target";
    if (!qnet::unescapeQuery(eq == std::string_view::npos ? std::string_view()
                                                          : piece.substr(eq + 1),
                             first ? out : other))
      continue;
    if (name != "target") return false;
    found = true;
  }
  if (!found) out.clear();
  return true;
}

} // namespace

void constructTarget(std::string_view rawQuery, std::string &out) {
  if (targetAlone(rawQuery, out)) return;
  auto query = qnet::parseQuery(rawQuery);
  out = qnet::firstValue(query, "target");
  if (out.empty()) return;
  query.erase("target");
  if (!query.empty()) {
    out += out.find('?') == std::string::npos ? "?" : "&";
    out += qnet::encodeQuery(query);
  }
}

std::string constructTarget(std::string_view rawQuery) {
  std::string target;
  constructTarget(rawQuery, target);
  return target;
}

std::string redactQuery(std::string_view rawQuery) {
  // Each parameter as received, unless it carries a URL with a password, written as such or
  // escaped as a browser sends it: then that one is written anew with the password masked.
  std::string out;
  while (true) {
    const auto amp = rawQuery.find('&');
    const std::string_view piece = rawQuery.substr(0, amp);
    std::string shown = qnet::redactPassword(piece);
    if (const auto eq = piece.find('='); shown == piece && eq != std::string_view::npos) {
      if (auto value = qnet::unescapeQuery(piece.substr(eq + 1))) {
        if (auto masked = qnet::redactPassword(*value); masked != *value)
          shown = std::string(piece.substr(0, eq + 1)) + qnet::queryEscape(masked);
      }
    }
    out += shown;
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    rawQuery.remove_prefix(amp + 1);
  }
  return out;
}

namespace {

// The outbound request, its URL already in place: the caller's method and body, the form type,
// no redirect followed.
void relayed(const qshell::Context &ctx, std::string_view method, std::string body,
             qnet::ClientRequest &req);
// Relays the answer: its fields (the cross-origin ones set here stand), status and body. (A
// coroutine of its own: without it, the handler's frame would outgrow what the loop recycles.)
asio::awaitable<void> relayAnswer(const qshell::Context &ctx, qnet::ResponseWriter &w,
                                  qnet::ClientResponse &resp, std::chrono::milliseconds elapsed);

} // namespace

asio::awaitable<void> proxyHandler(const qshell::Context &ctx, qnet::Client &client,
                                   qnet::ResponseWriter &w, qnet::Request &r) {
  qshell::setCORS(w);
  // The request is made in the loop's storage: its URL is first the target as named, then that
  // target normalised in place.
  auto req = client.request();
  std::string &target = req->url;
  constructTarget(r.rawQuery, target);
  if (target.empty()) {
    co_await qshell::errorReply(w, "missing target parameter", 400);
    logError("Missing target parameter from {}", r.remoteAddr);
    co_return;
  }
  // A password in the target is shown as "***" wherever the target is written out; the request
  // sent carries it. (The debug lines' texts are made only when they are written.)
  const bool debug = qshell::debugEnabled;
  if (debug) {
    logDebug("Incoming query from {}: {}", r.remoteAddr, redactQuery(r.rawQuery));
    logDebug("Constructed target URL for Zebra (pre-modification): {}",
             qnet::redactPassword(target));
  }
  const bool parsed = normalizeTarget(target, target).ok(); // (as it came when it does not parse)
  if (debug)
    logDebug("Final target URL for Zebra (post-modification): {}", qnet::redactPassword(target));
  if (!target.starts_with("http://")) {
    co_await qshell::errorReply(w, "only http:// targets are allowed", 400);
    logError("Rejected non-HTTP target: {}", qnet::redactPassword(target));
    co_return;
  }
  logInfo("Request to Zebra {} ...", r.remoteAddr);
  if (debug) logDebug("{} {}", r.method, qnet::redactPassword(target));

  const auto start = std::chrono::steady_clock::now();
  // Whole, as the outbound request declares its length; the server bounds its size.
  auto callerBody = co_await r.body.readAll();
  if (callerBody.error) {
    co_await qshell::errorReply(w, "failed to read request body", 500);
    logError("Failed to read body: {}", *callerBody.error);
    co_return;
  }
  logDebug("Forwarding request body as-is: {}", callerBody.data);
  if (!parsed) {
    const std::string text = qnet::parseFailure(target);
    co_await qshell::errorReply(w, text, 500);
    logError("Failed to create request: {}", text);
    co_return;
  }
  relayed(ctx, r.method, std::move(callerBody.data), *req);
  auto result = co_await client.send(std::move(req));
  if (auto *err = std::get_if<qnet::ClientError>(&result)) {
    co_await qshell::errorReply(w, err->text, 502);
    logError("Request failed: {}", err->text);
    co_return;
  }
  co_await relayAnswer(ctx, w, std::get<qnet::ClientResponse>(result),
                       std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start));
}

namespace {

void relayed(const qshell::Context &ctx, std::string_view method, std::string body,
             qnet::ClientRequest &req) {
  req.method = method;
  req.body = std::move(body);
  req.headers.add("Content-Type", kFormType);
  req.followRedirects = false;
  req.gzip = method != "HEAD";
  req.timeout = ctx.settings.proxyTimeout;
  logDebug("Set Content-Type: {}", kFormType);
}

asio::awaitable<void> relayAnswer(const qshell::Context &ctx, qnet::ResponseWriter &w,
                                  qnet::ClientResponse &resp, std::chrono::milliseconds elapsed) {
  // The cross-origin fields set at the start stand over relayed fields of the same names, as
  // setting them again would have them (the head is written in name order, so where they lie
  // among the others changes nothing); they are not removed and added anew.
  auto &fields = w.header();
  const auto ours = static_cast<std::ptrdiff_t>(fields.size());
  for (const auto &field : resp.headers()) {
    const std::string_view name = field.name;
    if (std::any_of(fields.begin(), fields.begin() + ours,
                    [name](const auto &f) { return qnet::iequals(f.name, name); }))
      continue;
    fields.add(qnet::canonicalHeaderName(name), field.value);
  }

  auto body = co_await resp.readAll(ctx.settings.proxyBodyCap);
  if (body.error || body.truncated) {
    logError("Failed to read response body from target: {}",
             body.error ? body.error->text : "response body too large");
    co_await qshell::errorReply(w, "failed to read response from target", 502);
    co_return;
  }
  logDebug("Response Body from Zebra: {}", body.data);
  // Status codes below 100 never get here: the client refuses such an answer as malformed.
  const int status = resp.status();
  w.writeHeader(status);
  co_await w.write(body.data);
  logInfo("← {} ({} bytes, {}ms)", status, w.bytesWritten(), elapsed.count());
  if (ctx.switches.debug) {
    for (const auto &[name, value] : resp.headers())
      logDebug("  {}: {}", qnet::canonicalHeaderName(name), value);
  }
}

} // namespace

} // namespace qpass
