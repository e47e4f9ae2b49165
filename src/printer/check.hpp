// /check: one GET of a printer's home page tells whether it answers, carries the Zebra
// signature in its first level-one heading, and what model, resolution and path prefix it has.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "printer/job.hpp"

namespace qprinter {

asio::awaitable<void> checkHandler(ResponseWriter &w, Request &r);

} // namespace qprinter
