// Header fields and the small helpers that the server and the client share: letter-case-free
// comparison, tokens in a list, canonical names, reason phrases, the Date value, error texts.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace qnet {

// Header fields in the order they were added; names compare without regard to letter case.
class Headers {
public:
  struct Field {
    std::string name;
    std::string value;
  };
  // Replaces every value of `name` with this one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // First value of `name`, or nullptr.
  [[nodiscard]] const std::string *get(std::string_view name) const;
  [[nodiscard]] bool has(std::string_view name) const { return get(name) != nullptr; }
  [[nodiscard]] auto begin() const { return fields_.begin(); }
  [[nodiscard]] auto end() const { return fields_.end(); }
  [[nodiscard]] bool empty() const { return fields_.empty(); }
  [[nodiscard]] std::size_t size() const { return fields_.size(); }
  void clear() { fields_.clear(); }
  void reserve(std::size_t n) { fields_.reserve(n); }

private:
  std::vector<Field> fields_;
};

// A system error's message in lower case ("connection refused").
std::string errorText(const boost::system::error_code &ec);

bool iequals(std::string_view a, std::string_view b);
// Whether a comma-separated header value holds `token` (letter case ignored).
bool hasToken(std::string_view value, std::string_view token);
// Canonical header name: upper case at the start and after each "-", lower case elsewhere.
std::string canonicalHeaderName(std::string_view name);
// The standard reason phrase of a status code (empty when it has none).
std::string_view statusText(int code);

// The current time as an HTTP Date value, formatted at most once per second per thread.
const std::string &httpDate();

} // namespace qnet
