/*
 * Turns a failed call's name and error number into the exception's text.
 */
#include "net/os/NetError.h"

#include "net/os/Platform.h"

namespace net {

namespace {
std::string describe(const std::string& call, int code) {
  std::string text = call + ": error " + std::to_string(code);
  std::string message = platform::errorMessage(code);
  if (!message.empty()) text += ": " + message;
  return text;
}
}  // namespace

NetError::NetError(const std::string& call, int code) : std::runtime_error(describe(call, code)), code_(code) {}

// The number is read before describe runs, so building the text cannot replace it.
NetError::NetError(const std::string& call) : NetError(call, platform::lastError()) {}

}  // namespace net
