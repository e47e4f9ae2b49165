/*
 * Keeps header fields in one vector whose first used_ records are live, and turns socket endpoints
 * and error codes into text. Lookups scan the live records in order and compare names through
 * iequals, so letter case is ignored while the stored spelling stays as given. Removing a field
 * parks its record behind the live ones, and adding takes a parked record before the vector grows.
 */
#include "http/headers.hpp"

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace qnet {

std::string endpointText(const boost::asio::ip::tcp::endpoint &ep) {
  namespace ip = boost::asio::ip;
  const auto addr = ep.address();
  if (addr.is_v6()) {
    const auto v6 = addr.to_v6();
    if (v6.is_v4_mapped())
      return fmt::format("{}:{}", ip::make_address_v4(ip::v4_mapped, v6).to_string(), ep.port());
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    // Folds ASCII letters only, whatever the locale: 'A' (65) plus 32 is 'a' (97). Other bytes
    // must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t'))
      part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t'))
      part.remove_suffix(1);
    // Whole items are compared, so "keep-alive, Upgrade" holds "upgrade" but not "up".
    if (iequals(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char &c : out) {
    // Names with characters outside a token are left as they are.
    if (c == ' ' || c == ':' || static_cast<unsigned char>(c) >= 0x80 ||
        static_cast<unsigned char>(c) < 0x21)
      return std::string(name);
  }
  for (char &c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c + 32);
    // The character after a hyphen starts a new word: "content-TYPE" becomes "Content-Type".
    upper = c == '-';
  }
  return out;
}

void Headers::set(std::string_view name, std::string_view value) {
  // Removing first means the new field goes to the end, not to the place of the old one.
  remove(name);
  add(name, value);
}

// Neither view may point into this object's own fields: growing the vector or reusing a record can
// invalidate the text before it is copied.
void Headers::add(std::string_view name, std::string_view value) {
  if (used_ == fields_.size()) fields_.emplace_back();
  Field &f = fields_[used_++];
  f.name.assign(name);
  f.value.assign(value);
}

std::size_t Headers::heldBytes() const {
  std::size_t n = fields_.capacity() * sizeof(Field);
  // A string keeps short text inside itself; beyond that its capacity is memory of its own.
  const std::size_t inside = std::string().capacity();
  for (const Field &f : fields_) {
    if (f.name.capacity() > inside) n += f.name.capacity();
    if (f.value.capacity() > inside) n += f.value.capacity();
  }
  return n;
}

void Headers::remove(std::string_view name) {
  // Kept fields move forward in order; removed ones end up behind, as storage.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < used_; ++i) {
    if (iequals(fields_[i].name, name)) continue;
    // A swap keeps the removed strings' buffers for reuse. Removing X from A, X, B swaps records 1
    // and 2, leaving A, B live and X as storage.
    if (kept != i) std::swap(fields_[kept], fields_[i]);
    ++kept;
  }
  used_ = kept;
}

// The pointer is good only until the fields next change, as the record may then move or take
// another field's text.
const std::string *Headers::get(std::string_view name) const {
  for (std::size_t i = 0; i < used_; ++i)
    if (iequals(fields_[i].name, name)) return &fields_[i].value;
  return nullptr;
}

std::string errorText(const boost::system::error_code &ec) {
  // The socket errors a log line or reply names, in the same words on every system (Windows'
  // own messages are long sentences, localised, or missing under Wine).
  namespace error = boost::asio::error;
  static constexpr std::pair<error::basic_errors, std::string_view> kSocketErrors[] = {
      {error::address_in_use, "address already in use"},
      {error::access_denied, "permission denied"},
      {error::connection_refused, "connection refused"},
      {error::connection_reset, "connection reset by peer"},
      {error::connection_aborted, "software caused connection abort"},
      {error::timed_out, "connection timed out"},
      {error::network_unreachable, "network is unreachable"},
      {error::host_unreachable, "no route to host"},
      {error::no_descriptors, "too many open files"},
      {error::no_buffer_space, "no buffer space available"},
  };
  for (const auto &[code, text] : kSocketErrors)
    if (ec == code) return std::string(text);
  // Lower-case system messages, as most tools print them ("address already in use").
  std::string m = ec.message();
  // A second capital marks an abbreviation and leaves the message alone; "Broken pipe" becomes
  // "broken pipe".
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && (m.size() < 2 || !(m[1] >= 'A' && m[1] <= 'Z')))
    m[0] = static_cast<char>(m[0] + 32);
  return m;
}

} // namespace qnet
