#include "http/date.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

namespace qnet {

std::string formatHTTPDate(std::time_t when) {
  // Calendar arithmetic rather than gmtime_r: that one loads the time zone file on first use,
  // which the first reply after start-up would wait for.
  namespace chr = std::chrono;
  static constexpr std::array<std::string_view, 7> days{"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> months{
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const chr::sys_seconds t{chr::seconds(when)};
  const auto day = chr::floor<chr::days>(t);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss hms{t - day};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT",
                     days[chr::weekday(day).c_encoding()], unsigned(ymd.day()),
                     months[unsigned(ymd.month()) - 1], int(ymd.year()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

const std::string &httpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != last || text.empty()) {
    last = now;
    text = formatHTTPDate(now);
  }
  return text;
}

} // namespace qnet
