// URL pieces: query parsing and encoding, path decoding, cleaning and escaping, and the
// normalisation of a caller-supplied target URL. Pure functions, byte-exact.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qnet {

// Parameters by name (byte order); each name keeps its values in the order they came.
using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// Splits at "&", skips empty pieces, pieces with ";" and pieces with a malformed escape; cuts
// each at its first "="; "+" reads as a blank and %XX as its byte.
QueryValues parseQuery(std::string_view raw);

// First value of `name`, empty when absent.
std::string firstValue(const QueryValues &q, std::string_view name);

// Query-component escaping: A-Z a-z 0-9 - . _ ~ stay, blank becomes "+", others %XX upper-case.
std::string queryEscape(std::string_view s);

// Writes the parameters back as name=value pairs joined by "&", names in byte order.
std::string encodeQuery(const QueryValues &q);

// Percent-decoding: %XX becomes its byte; "+" stays in a path and becomes a blank in a query
// component. A "%" not followed by two hex digits fails.
std::optional<std::string> unescapePath(std::string_view s);
std::optional<std::string> unescapeQuery(std::string_view s);

// Path cleaning for routing: leading "/" added, empty and "." segments removed, ".." removes
// the segment before it, a final "/" kept unless the path is just "/".
std::string cleanPath(std::string_view p);
// Whether cleanPath would return p unchanged (checked without building anything).
bool isCleanPath(std::string_view p);

// Writes a decoded path in escaped form (what a URL path may carry raw stays raw).
std::string escapePath(std::string_view path);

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
// `error` set to the reason.
std::optional<ParsedURL> parseURL(std::string_view s, std::string *error = nullptr);

// The text of a parse failure of `s`, `parse "URL": reason`, or empty when `s` parses. The URL
// quoted stops before the first "#" unless the fragment itself failed (the parser cuts the
// fragment off first), and a password in it is shown as "***".
std::string parseFailure(std::string_view s);

// URL text with the password of its user information shown as "***" (the text is not parsed:
// a URL that does not parse is masked too).
std::string redactPassword(std::string_view url);

// Writes a parsed URL back as text; user name and password are escaped where they may not stand
// raw ("@", "/", "?", ":" and what is not unreserved or $&+,;=), the path is re-escaped only
// where its raw form cannot stand, the host is written with only what a host may carry raw
// (ü → %C3%BC), and an empty fragment is left out.
std::string writeURL(const ParsedURL &u);
// The path as a request line carries it: as written when that is a valid escaped form of it,
// else re-escaped (blank → %20, "(" → %28); dot segments are kept.
std::string escapedPath(const ParsedURL &u);
// A host (as written in a parsed URL) escaped for writing back.
std::string writeHost(std::string_view host);
// `ref` resolved against `base` (RFC 3986 section 5.2 as the reference implements it): dot
// segments of the merged path removed.
ParsedURL resolveReference(const ParsedURL &base, const ParsedURL &ref);

// Normalises a proxy target: when it parses as a URL, drops a port written exactly ":80" at the
// end of the host and writes it back (scheme lower-cased, user information and path re-escaped
// where they hold characters they may not carry raw, the host as it came); when it does not
// parse, returns it unchanged.
// `parseError` receives the reason when it does not parse.
std::string normalizeTarget(std::string_view target, std::string *parseError = nullptr);

} // namespace qnet
