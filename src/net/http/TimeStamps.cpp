#include "net/http/TimeStamps.h"

#include "net/http/HttpRequestHandler.h"

namespace net {

void TimeStamps::update(std::int64_t unixSeconds) {
  if (valid_ && unixSeconds == second_) return;
  httpDate_ = net::httpDate(unixSeconds);
  logTime_ = net::logTime(unixSeconds);
  second_ = unixSeconds;
  valid_ = true;
}

}  // namespace net
