// /preview: has the printer render a label (or, in dev mode, the online renderer) and relays
// the PNG to the caller piece by piece as it arrives.
#pragma once

#include "printer/job.hpp"

namespace qprinter {

// Reads the switches and settings of `ctx`; speaks to printers through `client`.
asio::awaitable<void> previewHandler(const qshell::Context &ctx, qnet::Client &client,
                                     ResponseWriter &w, Request &r);

} // namespace qprinter
