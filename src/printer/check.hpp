// /check: one GET of a printer's home page tells whether it answers, carries the Zebra
// signature in its first level-one heading, and what model, resolution and path prefix it has.
#pragma once

#include "printer/job.hpp"

namespace qprinter {

// Reads the switches and settings of `ctx`; speaks to printers through `client`.
asio::awaitable<void> checkHandler(const qshell::Context &ctx, qnet::Client &client,
                                   ResponseWriter &w, Request &r);

} // namespace qprinter
