/*
 * Answers OPTIONS requests directly and sends the rest through a route table. A path that is not
 * clean gets a 301 before the table is searched, so routes only ever see clean paths; one that
 * matches no entry gets a plain-text 404. Replies set their headers first, then any explicit
 * status, then the body.
 */
#include "shell/front.hpp"

#include <memory>

#include "shell/log.hpp"
#include "url/url.hpp"

namespace qshell {

void setCORS(ResponseWriter &w) {
  auto &h = w.header();
  h.set("Access-Control-Allow-Origin", "*");
  h.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  h.set("Access-Control-Allow-Headers", "Content-Type, Authorization");
  h.set("Access-Control-Expose-Headers", "Location, Content-Type");
}

asio::awaitable<void> writeJSON(ResponseWriter &w, std::string_view json) {
  w.header().set("Content-Type", "application/json");
  co_await w.write(json);
}

asio::awaitable<void> writeJSON(ResponseWriter &w, qnet::JsonObject obj) {
  const std::string json = qnet::encodeJsonObject(std::move(obj));
  // Awaited here rather than returned, so that json stays in this frame until the write through
  // its view is done.
  co_await writeJSON(w, json);
}

asio::awaitable<void> errorReply(ResponseWriter &w, std::string_view message, int status) {
  auto &h = w.header();
  // A length set earlier for another body would not fit this text.
  h.remove("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string text(message);
  text.push_back('\n');
  co_await w.write(text);
}

asio::awaitable<void> statusReply(ResponseWriter &w) {
  // Always the same bytes: encoded once.
  static const std::string body = [] {
    qnet::JsonObject status;
    status.emplace_back("status", std::string("ok"));
    return qnet::encodeJsonObject(std::move(status));
  }();
  // The awaitable can be handed on without a frame here because body is static and outlives the
  // write.
  return writeJSON(w, body);
}

asio::awaitable<void> healthHandler(ResponseWriter &w, Request &r) {
  setCORS(w);
  co_await statusReply(w);
  logDebug("Health check from {}", r.remoteAddr);
}

namespace {

std::string htmlEscape(std::string_view s) {
  // One pass over the input, so the ampersand of an entity just added is not escaped again: a&b
  // becomes a&amp;b.
  std::string out;
  for (const char c : s) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&#34;"; break;
    case '\'': out += "&#39;"; break;
    default: out.push_back(c);
    }
  }
  return out;
}

asio::awaitable<void> routeRequest(const Routes &routes, ResponseWriter &w, Request &r) {
  if (r.target == "*") {
    if (r.version >= 11) w.header().set("Connection", "close");
    w.writeHeader(400);
    co_return;
  }
  if (!qnet::isCleanPath(r.path)) {
    const std::string cleaned = qnet::cleanPath(r.path);
    std::string location = qnet::escapePath(cleaned);
    // Joined after the path is escaped, so the question mark stays a separator: /health with query
    // x=1 gives /health?x=1.
    if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
    location = qnet::escapeNonASCII(location); // non-ASCII bytes go out as %XX
    auto &h = w.header();
    // Read before the type is set below. A type already present suppresses both the HTML type and
    // the body; HEAD gets the type but no body.
    const bool hadType = h.has("Content-Type");
    h.set("Location", location);
    if (!hadType && (r.method == "GET" || r.method == "HEAD"))
      h.set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(301);
    if (!hadType && r.method == "GET")
      co_await w.write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
    co_return;
  }
  // Exact comparison in table order: with duplicate paths the first entry wins.
  for (const auto &[path, handler] : routes) {
    if (path == r.path) {
      co_await handler(w, r);
      co_return;
    }
  }
  co_await errorReply(w, "404 page not found", 404);
}

} // namespace

qnet::Handler makeFront(Routes routes) {
  // Copies of the handler share this one read-only table. The coroutine reaches it through the
  // closure, so the handler object must outlive the calls it starts.
  auto table = std::make_shared<const Routes>(std::move(routes));
  return [table](ResponseWriter &w, Request &r) -> asio::awaitable<void> {
    if (r.method == "OPTIONS") {
      setCORS(w);
      w.writeHeader(204);
      logDebug("OPTIONS {} from {}", r.path, r.remoteAddr);
      co_return;
    }
    co_await routeRequest(*table, w, r);
  };
}

} // namespace qshell
