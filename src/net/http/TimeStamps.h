#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace net {

/// The HTTP date and the access-log time stamp of one second, kept while that second lasts:
/// a busy server formats them once a second instead of once a request. Not shared between
/// threads; each keeps its own.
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
