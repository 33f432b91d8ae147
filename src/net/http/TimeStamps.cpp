/*
 * Formats a moment as the Date header's GMT text and the log's local-time text, and keeps both
 * until update is given another second. Day and month names come from fixed English tables, so the
 * process locale does not change them.
 */
#include "net/http/TimeStamps.h"

#include <cstdio>
#include <ctime>

#include "net/os/Platform.h"

namespace net {

namespace {
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
}  // namespace

std::string httpDate(std::int64_t unixSeconds) {
  std::tm tm{};
  platform::utcTime(unixSeconds, tm);
  char text[40];
  // tm_wday counts from Sunday and tm_year from 1900, so a tm_year of 126 prints as 2026.
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::string logTime(std::int64_t unixSeconds) {
  std::tm tm{};
  platform::localTime(unixSeconds, tm);
  char text[32];
  std::snprintf(text, sizeof text, "%02d/%s/%04d %02d:%02d:%02d", tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

void TimeStamps::update(std::int64_t unixSeconds) {
  // valid_ lets second 0 be formatted the first time, though second_ already starts at 0.
  if (valid_ && unixSeconds == second_) return;
  httpDate_ = net::httpDate(unixSeconds);
  logTime_ = net::logTime(unixSeconds);
  second_ = unixSeconds;
  valid_ = true;
}

}  // namespace net
