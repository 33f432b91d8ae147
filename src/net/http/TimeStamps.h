#pragma once
// The HTTP layer's two time texts: the Date header and the access log's time stamp.

#include <cstdint>
#include <string>
#include <string_view>

namespace net {

/// HTTP date of a moment: "Tue, 15 Dec 2026 09:40:11 GMT".
std::string httpDate(std::int64_t unixSeconds);
/// Access-log time stamp in local time: "15/Dec/2026 10:40:11".
std::string logTime(std::int64_t unixSeconds);

/// Both texts of one second, kept while that second lasts: a busy server formats them once a
/// second instead of once a request. Not shared between threads; each keeps its own.
class TimeStamps {
 public:
  /// Makes both texts those of unixSeconds; formats only when the second has changed.
  void update(std::int64_t unixSeconds);
  /// httpDate(unixSeconds) of the last update.
  std::string_view httpDate() const { return httpDate_; }
  /// logTime(unixSeconds) of the last update.
  std::string_view logTime() const { return logTime_; }

 private:
  bool valid_ = false;
  std::int64_t second_ = 0;
  std::string httpDate_;
  std::string logTime_;
};

}  // namespace net
