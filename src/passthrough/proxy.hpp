// The passthrough folder: /proxy forwards the caller's method and body to a plain-HTTP target
// named in the query and relays the target's status, headers and body, with the service's
// cross-origin headers on top. It may use shell (front, log, settings), client, url, base and
// platform's Asio alias; never printer.
#pragma once

#include <string>
#include <string_view>

#include "client/client.hpp"
#include "platform/asio.hpp"
#include "shell/front.hpp"
#include "shell/settings.hpp"

namespace qpass {

// Reads the switches and settings of `ctx`; speaks to the target through `client`.
asio::awaitable<void> proxyHandler(const qshell::Context &ctx, qnet::Client &client,
                                   qnet::ResponseWriter &w, qnet::Request &r);

// The target with the caller's other parameters appended (sorted, query-encoded), joined with
// "&" when the target already has a query and with "?" otherwise; empty when there is no target.
std::string constructTarget(std::string_view rawQuery);
// The same written into `out` (its text replaced, its storage reused).
void constructTarget(std::string_view rawQuery, std::string &out);

// The raw query for the log, with the password of any URL in it (escaped or not) as "***".
std::string redactQuery(std::string_view rawQuery);

} // namespace qpass
