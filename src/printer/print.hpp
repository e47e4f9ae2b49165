// /print: posts the print variant of the printer's web form and says whether the printer took it.
#pragma once

#include "printer/job.hpp"

namespace qprinter {

// Reads the switches and settings of `ctx`; speaks to printers through `client`.
asio::awaitable<void> printHandler(const qshell::Context &ctx, qnet::Client &client,
                                   ResponseWriter &w, Request &r);

} // namespace qprinter
