// The Date header's value.
#pragma once

#include <ctime>
#include <string>

namespace qnet {

// An HTTP Date value ("Sun, 06 Nov 1994 08:49:37 GMT") for a moment in seconds since 1970.
std::string formatHTTPDate(std::time_t when);
// The current time as an HTTP Date value, formatted at most once per second per thread.
const std::string &httpDate();

} // namespace qnet
