// The shell folder: what every handler stands on, and nothing that speaks to printers or targets.
// The request front (this header), the console log, the command-line switches, the settings and
// the context handlers are given, and the service start-up. It may use server, url, base and
// platform's Asio alias.
//
// The request front: preflight wrapper, exact-path route table with path cleaning, the
// cross-origin headers, /health, and the reply shapes every handler shares.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "platform/asio.hpp"
#include "server/server.hpp"

namespace qshell {

using qnet::Request;
using qnet::ResponseWriter;
using Routes = std::vector<std::pair<std::string, qnet::Handler>>;

// The one handler the server calls: OPTIONS answered here, everything else to the routes.
qnet::Handler makeFront(Routes routes);

void setCORS(ResponseWriter &w);

// Content-Type application/json and the object's compact text; status 200.
asio::awaitable<void> writeJSON(ResponseWriter &w, qnet::JsonObject obj);
// The same for text already encoded (it must last until the write is done).
asio::awaitable<void> writeJSON(ResponseWriter &w, std::string_view json);

// The status reply: {"status":"ok"} and a line feed, as JSON.
asio::awaitable<void> statusReply(ResponseWriter &w);

// Plain-text error reply: drops Content-Length, sets text/plain and nosniff, status, text + "\n".
asio::awaitable<void> errorReply(ResponseWriter &w, std::string_view message, int status);

asio::awaitable<void> healthHandler(ResponseWriter &w, Request &r);

} // namespace qshell
