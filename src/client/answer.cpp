#include "client/answer.hpp"

#include <algorithm>
#include <limits>

#include "base/text.hpp"
#include "http/headers.hpp"

namespace qnet {

std::size_t findHeadEnd(std::string_view in, std::size_t from) {
  // A head that starts with a blank line ends there (and is then refused as malformed).
  if (from == 0 && (in.starts_with("\n") || in.starts_with("\r\n")))
    return in.front() == '\n' ? 1 : 2;
  for (std::size_t i = in.find('\n', from); i != std::string_view::npos; i = in.find('\n', i + 1)) {
    if (i + 1 < in.size() && in[i + 1] == '\n') return i + 2;
    if (i + 2 < in.size() && in[i + 1] == '\r' && in[i + 2] == '\n') return i + 3;
  }
  return 0;
}

namespace {

bool isTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return c != 0 &&
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

bool validVersion(std::string_view v) {
  if (v == "HTTP/1.1" || v == "HTTP/1.0") return true;
  return v.size() == 8 && v.starts_with("HTTP/") && v[6] == '.' && v[5] >= '0' && v[5] <= '9' &&
         v[7] >= '0' && v[7] <= '9';
}

// Removes the Content-Length lines from the regular field lines that start at `from`.
void dropLengthLines(std::string &out, std::size_t from) {
  std::size_t kept = from;
  while (from < out.size()) {
    const std::size_t end = out.find("\r\n", from) + 2; // (every line written ends so)
    const std::string_view line = std::string_view(out).substr(from, end - from);
    if (!iequals(line.substr(0, line.find(':')), "Content-Length")) {
      // (Moved toward the front, never over what is still to be read.)
      std::copy(out.begin() + static_cast<std::ptrdiff_t>(from),
                out.begin() + static_cast<std::ptrdiff_t>(end),
                out.begin() + static_cast<std::ptrdiff_t>(kept));
      kept += end - from;
    }
    from = end;
  }
  out.resize(kept);
}

} // namespace

Status regularHead(std::string_view head, std::string &out) {
  out.clear();
  out.reserve(head.size() + 16);
  // Lines without their ends; the blank line that closes the head is left out.
  auto nextLine = [&head]() {
    const auto nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  const std::string_view statusLine = nextLine();
  const auto sp = statusLine.find(' ');
  if (sp == std::string_view::npos) return fail("malformed HTTP response " + quote(statusLine));
  const std::string_view proto = statusLine.substr(0, sp);
  std::string_view status = statusLine.substr(sp + 1);
  while (!status.empty() && status.front() == ' ')
    status.remove_prefix(1);
  const std::string_view code = status.substr(0, status.find(' '));
  const auto reason =
      code.size() < status.size() ? status.substr(code.size() + 1) : std::string_view{};
  const auto value = parseInt64(code);
  // Codes below 100 are refused too: no reply could carry them on.
  if (code.size() != 3 || !value || *value < 100)
    return fail("malformed HTTP status code " + quote(code));
  if (!validVersion(proto)) return fail("malformed HTTP version " + quote(proto));
  out.append(proto).append(" ").append(std::to_string(*value)).append(" ");
  for (const char c : reason) // (the reason is not ours to judge; Beast is stricter)
    out.push_back((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f ? ' ' : c);
  out.append("\r\n");

  std::string_view line = nextLine();
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
    return fail("malformed MIME header initial line: " + std::string(line));
  // Fields are written as they come; a chunked Transfer-Encoding makes any Content-Length void
  // (Beast would refuse the pair), so those lines are taken out again at the end.
  const std::size_t fieldsStart = out.size();
  bool chunked = false;
  bool hasLength = false;
  while (!line.empty()) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return fail("malformed MIME header line: " + std::string(line));
    const std::string_view name = line.substr(0, colon);
    for (const char c : name)
      if (!isTokenChar(static_cast<unsigned char>(c)))
        return fail("malformed MIME header line: " + std::string(line));
    out.append(name).append(": ");
    const std::size_t valueStart = out.size();
    out.append(trimBlanks(line.substr(colon + 1)));
    // Continuation lines join the value with one blank.
    for (line = nextLine(); !line.empty() && (line.front() == ' ' || line.front() == '\t');
         line = nextLine()) {
      const auto more = trimBlanks(line);
      if (more.empty()) continue;
      if (out.size() != valueStart) out.push_back(' ');
      out.append(more);
    }
    if (iequals(name, "Transfer-Encoding") &&
        hasToken(std::string_view(out).substr(valueStart), "chunked"))
      chunked = true;
    if (iequals(name, "Content-Length")) hasLength = true;
    out.append("\r\n");
  }
  if (chunked && hasLength) dropLengthLines(out, fieldsStart);
  out.append("\r\n");
  return {};
}

// Fields an answer head usually holds at most.
constexpr std::size_t kUsualFields = 16;

AnswerParser::AnswerParser(AnswerHead &head) : BoundedParser(false), head_(head) {
  header_limit(std::numeric_limits<std::uint32_t>::max());
  body_limit(boost::none);
  eager(true);
}

void AnswerParser::on_response_impl(int code, string_view, int version, error_code &) {
  head_.status = code;
  head_.version = version;
  head_.headers.clear();
  head_.headers.reserve(kUsualFields); // (grown one step at a time it is moved four times)
}

void AnswerParser::on_field_impl(boost::beast::http::field, string_view name, string_view value,
                                 error_code &) {
  // Beast hands a chunked body's trailer fields here too; they are not the head's.
  if (is_header_done()) return;
  head_.headers.add({name.data(), name.size()}, {value.data(), value.size()});
}

} // namespace qnet
