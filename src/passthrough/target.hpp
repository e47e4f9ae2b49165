// The /proxy target rule: how the URL a caller names is written before it is requested.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qpass {

// Normalises a proxy target that parses as a URL: drops a port written exactly ":80" at the end
// of the host and writes it back (scheme lower-cased, user information and path re-escaped where
// they hold characters they may not carry raw, the host as it came). Fails with the parse's
// reason when it does not parse (the caller then goes on with the target as it came).
qnet::Result<std::string> normalizeTarget(std::string_view target);
// The same written into `out` (its text replaced, its storage reused; left as it was on failure).
// `target` may be `out`'s own text: it is read whole before `out` is written.
qnet::Status normalizeTarget(std::string_view target, std::string &out);

} // namespace qpass
