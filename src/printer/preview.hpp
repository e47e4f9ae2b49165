// /preview: has the printer render a label (or, in dev mode, the online renderer) and relays
// the PNG to the caller piece by piece as it arrives.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "printer/job.hpp"

namespace qprinter {

asio::awaitable<void> previewHandler(ResponseWriter &w, Request &r);

} // namespace qprinter
