// http/: what the server and the client share about HTTP/1.1 messages. Here header fields and
// their helpers (letter-case-free comparison, tokens in a list, canonical names) and error texts;
// reason phrases (status.hpp), the Date value (date.hpp), the bounded message parser for either
// direction (parser.hpp), content-type sniffing (sniff.hpp). Uses base/ only (and Boost.Beast).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/date.hpp"
#include "http/status.hpp"

namespace qnet {

// Header fields in the order they were added; names compare without regard to letter case.
// Fields that were removed or reset keep their storage for the next ones added, so a set of
// headers reused from one reply to the next allocates nothing once warm.
class Headers {
public:
  struct Field {
    std::string name;
    std::string value;
  };
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    for (const auto &[name, value] : fields)
      add(name, value);
  }
  // Replaces every value of `name` with this one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // First value of `name`, or nullptr.
  [[nodiscard]] const std::string *get(std::string_view name) const;
  [[nodiscard]] bool has(std::string_view name) const { return get(name) != nullptr; }
  [[nodiscard]] auto begin() const { return fields_.begin(); }
  [[nodiscard]] auto end() const { return fields_.begin() + static_cast<std::ptrdiff_t>(used_); }
  [[nodiscard]] bool empty() const { return used_ == 0; }
  [[nodiscard]] std::size_t size() const { return used_; }
  // No fields any more; their storage is kept.
  void clear() { used_ = 0; }
  void reserve(std::size_t n) { fields_.reserve(n); }
  // The memory the fields' storage holds (their records and the text beyond what a record keeps
  // inside itself), kept fields included.
  [[nodiscard]] std::size_t heldBytes() const;

private:
  std::vector<Field> fields_; // [0, used_) are the fields; the rest is storage
  std::size_t used_ = 0;
};
inline std::size_t heldBytes(const Headers &h) { return h.heldBytes(); }

// "127.0.0.1:80", "[::1]:80" (an IPv4-mapped IPv6 address written as IPv4).
std::string endpointText(const boost::asio::ip::tcp::endpoint &ep);

// A system error's message in lower case ("connection refused").
std::string errorText(const boost::system::error_code &ec);

bool iequals(std::string_view a, std::string_view b);
// Whether a comma-separated header value holds `token` (letter case ignored).
bool hasToken(std::string_view value, std::string_view token);
// Canonical header name: upper case at the start and after each "-", lower case elsewhere.
std::string canonicalHeaderName(std::string_view name);

} // namespace qnet
