// /check: one GET of a printer's home page tells whether it answers, carries the Zebra
// signature in its first level-one heading, and what model, resolution and path prefix it has.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "proxy/printer/job.hpp"

namespace qprinter {

asio::awaitable<void> checkHandler(ResponseWriter& w, Request& r);

// The raw inner text of the page's first level-one heading, if any.
std::optional<std::string> firstHeading(std::string_view page);
// The model line of a heading: the first line that is neither empty nor the maker's, cut before
// a "(" at index 1 or later; "Zebra Printer" when there is none.
std::string modelFromHeading(std::string_view heading);
// Three digits directly followed by "dpi" in the model, else 203.
int resolutionOf(std::string_view model);

} // namespace qprinter
