#include "printer/printer_form.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "base/text.hpp"
#include "platform/big_buffer.hpp"

namespace qprinter {

std::string buildPrinterURL(std::string_view host, std::int64_t port) {
  if (port == 80) return fmt::format("http://{}", host);
  return fmt::format("http://{}:{}", host, port);
}

std::string cleanZPL(std::string_view zpl) {
  const std::string_view t = qnet::trimSpace(zpl);
  std::string out;
  qnet::reserveLarge(out, t.size());
  // What lies between the characters removed goes in whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c != '\r' && c != '\n' && c != '\t' && c != '\f') continue;
    out.append(t.substr(run, i - run));
    run = i + 1;
  }
  out.append(t.substr(run));
  return out;
}

namespace {

// What each byte of the ZPL text becomes in the form: 0 dropped (CR, LF, tab, form feed), 1 kept
// (letters, digits, "-", ".", "_"; a blank becomes "+"), 3 escaped (everything else, "~" too).
constexpr std::array<std::uint8_t, 256> kFormWidth = [] {
  std::array<std::uint8_t, 256> w{};
  for (int c = 0; c < 256; ++c) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == ' ';
    w[static_cast<std::size_t>(c)] = keep ? 1 : 3;
  }
  for (const char c : {'\r', '\n', '\t', '\f'})
    w[static_cast<unsigned char>(c)] = 0;
  return w;
}();

} // namespace

std::string printerFormFor(std::string_view zpl, FormVariant v) {
  const std::string_view t = qnet::trimSpace(zpl);
  constexpr std::string_view head = "data=";
  const std::string_view tail = v == FormVariant::Print
                                    ? "&dev=R&oname=UNKNOWN&otype=ZPL&print=print&pw="
                                    : "&dev=R&oname=UNKNOWN&otype=ZPL&prev=preview&pw=";
  std::size_t n = head.size() + tail.size();
  for (const char c : t)
    n += kFormWidth[static_cast<unsigned char>(c)];
  std::string out;
  qnet::reserveLarge(out, n);
  out.append(head);
  // Runs of bytes that stay as they are go in whole; the others one by one.
  std::size_t run = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (kFormWidth[c] == 1 && c != ' ') continue;
    out.append(t.substr(run, i - run));
    run = i + 1;
    if (kFormWidth[c] == 0) continue;
    if (c == ' ') {
      out.push_back('+');
      continue;
    }
    const char esc[3] = {'%', qnet::hexDigit(c >> 4U, true), qnet::hexDigit(c, true)};
    out.append(esc, 3);
  }
  out.append(t.substr(run));
  out.append(tail);
  return out;
}

} // namespace qprinter
