// url/: URLs as the service reads and writes them, byte-exact: percent-escaping (escape.hpp),
// query strings (query.hpp), path cleaning for routing (path.hpp), hosts (host.hpp), international
// host names (idna.hpp), and here URL parsing, writing and reference resolution. Pure functions.
// Uses base/ only (and platform/ for international names).
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "url/escape.hpp"
#include "url/host.hpp"
#include "url/path.hpp"
#include "url/query.hpp"

namespace qnet {

// A URL split into its pieces as written (only the scheme is lower-cased and the path decoded).
struct ParsedURL {
  std::string scheme;
  std::string opaque; // scheme:rest where rest does not begin with "/"
  bool hasAuthority = false;
  std::string userinfo; // as written
  bool hasUser = false;
  std::string username; // decoded from userinfo
  std::string password; // decoded, after the first ":" of userinfo
  bool hasPassword = false;
  std::string host;    // host and port, as written
  std::string path;    // decoded
  std::string rawPath; // as written
  std::string query;   // as written
  bool hasQuery = false;
  std::string fragment;
  bool hasFragment = false;
};

// Parses absolute or relative URLs the way browsers' and servers' URL libraries commonly do:
// control characters, malformed escapes, bad ports and stray characters in the host fail, with
// the reason.
Result<ParsedURL> parseURL(std::string_view s);

// The text of a parse failure of `s`, `parse "URL": reason`, or empty when `s` parses. The URL
// quoted stops before the first "#" unless the fragment itself failed (the parser cuts the
// fragment off first), and a password in it is shown as "***".
std::string parseFailure(std::string_view s);

// URL text with the password of its user information shown as "***" (the text is not parsed:
// a URL that does not parse is masked too).
std::string redactPassword(std::string_view url);

// How writeURL writes the host: escaped (see writeHost), or as it was written.
enum class HostForm { escaped, asWritten };

// Writes a parsed URL back as text; user name and password are escaped where they may not stand
// raw ("@", "/", "?", ":" and what is not unreserved or $&+,;=), the path is re-escaped only
// where its raw form cannot stand, the host is written with only what a host may carry raw
// (ü → %C3%BC) unless asked for as written, and an empty fragment is left out.
std::string writeURL(const ParsedURL &u, HostForm host = HostForm::escaped);
// The same written into `out` (its text replaced, its storage reused).
void writeURL(const ParsedURL &u, HostForm host, std::string &out);
// The path as a request line carries it: as written when that is a valid escaped form of it,
// else re-escaped (blank → %20, "(" → %28); dot segments are kept.
std::string escapedPath(const ParsedURL &u);
// `ref` resolved against `base` (RFC 3986 section 5.2 as the reference implements it): dot
// segments of the merged path removed.
ParsedURL resolveReference(const ParsedURL &base, const ParsedURL &ref);

} // namespace qnet
