#include "net/http/TimeStamps.h"

#include <gtest/gtest.h>

#include "net/http/HttpRequestHandler.h"

namespace {

TEST(TimeStamps, EveryUpdateGivesTheTextsOfItsSecond) {
  // Repeats, steps forward, jumps back and across days, months and years.
  const std::int64_t seconds[] = {1797327611, 1797327611, 1797327612, 1797327611, 0,
                                  1709251199,  // 2024-02-29 23:59:59
                                  1709251200, 1798761599, 1798761600, 4102444800, 4102444800};
  net::TimeStamps stamps;
  for (std::int64_t s : seconds) {
    SCOPED_TRACE(s);
    stamps.update(s);
    EXPECT_EQ(stamps.httpDate(), net::httpDate(s));
    EXPECT_EQ(stamps.logTime(), net::logTime(s));
  }
}

}  // namespace
