#pragma once

#include <stdexcept>
#include <string>

namespace net {

/// A failed OS call: names the call and carries the OS error number.
class NetError : public std::runtime_error {
 public:
  /// Text: "<call>: error <code>: <OS message>", or without the message where the OS has none.
  NetError(const std::string& call, int code);
  /// Takes the error number of the last failed call on this thread.
  explicit NetError(const std::string& call);

  int code() const { return code_; }

 private:
  int code_;
};

}  // namespace net
