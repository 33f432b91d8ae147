/*
 * Compares the HTTP date and log time of given seconds since 1970 with fixed texts, and the texts
 * a TimeStamps object holds after each update with what the free functions return for the same
 * second.
 */
#include "net/http/TimeStamps.h"

#include <gtest/gtest.h>

#include "ScopedTimeZone.h"  // tests/support/linux or windows

using testing_support::ScopedTimeZone;

namespace {

TEST(TimeStamps, EveryUpdateGivesTheTextsOfItsSecond) {
  // Repeats, steps forward, jumps back and across days, months and years.
  const std::int64_t seconds[] = {1797327611, 1797327611, 1797327612, 1797327611, 0,
                                  1709251199,  // 2024-02-29 23:59:59
                                  1709251200, 1798761599, 1798761600, 4102444800, 4102444800};
  net::TimeStamps stamps;
  // One object takes all the seconds in turn, so a text left over from the previous second would
  // show.
  for (std::int64_t s : seconds) {
    SCOPED_TRACE(s);
    stamps.update(s);
    EXPECT_EQ(stamps.httpDate(), net::httpDate(s));
    EXPECT_EQ(stamps.logTime(), net::logTime(s));
  }
}

TEST(TimeStamps, DateFormats) {
  // Past 2038 a 32-bit time_t has wrapped round to 1901.
  const struct {
    std::int64_t seconds;
    const char* httpDate;
    const char* logTime;  // three hours east of UTC
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT", "01/Jan/1970 03:00:00"},
      {1797327611, "Tue, 15 Dec 2026 09:40:11 GMT", "15/Dec/2026 12:40:11"},
      {2147483647, "Tue, 19 Jan 2038 03:14:07 GMT", "19/Jan/2038 06:14:07"},
      {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT", "19/Jan/2038 06:14:08"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT", "01/Jan/2100 02:59:59"},
  };
  // POSIX zone strings count westward, so -3 lies three hours east of UTC: second 0 is logged at
  // 03:00:00, while the HTTP date stays in GMT.
  ScopedTimeZone zone("XXX-3");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(net::httpDate(c.seconds), c.httpDate);
    EXPECT_EQ(net::logTime(c.seconds), c.logTime);
  }
}

}  // namespace
