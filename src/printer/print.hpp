// /print: posts the print variant of the printer's web form and says whether the printer took it.
#pragma once

#include "printer/job.hpp"

namespace qprinter {

asio::awaitable<void> printHandler(ResponseWriter &w, Request &r);

} // namespace qprinter
