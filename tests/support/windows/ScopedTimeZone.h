#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace testing_support {

/// Sets the C runtime's time zone (a TZ text such as "XXX-3") for its lifetime, then puts
/// back what was there; without TZ the runtime takes the system's zone.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    _putenv_s("TZ", tz);
    _tzset();
  }
  ~ScopedTimeZone() {
    _putenv_s("TZ", old_ ? old_->c_str() : "");  // empty removes it
    _tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace testing_support
