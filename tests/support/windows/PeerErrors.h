#pragma once
// A peer gone away as Winsock reports it. tests/CMakeLists.txt picks this file or Linux'.

#include <string>

#include "net/os/Platform.h"

namespace testing_support {

constexpr int kPeerReset = 10054;  ///< WSAECONNRESET, a receive from a peer that reset
constexpr int kPeerGone = 10053;   ///< WSAECONNABORTED, a send to a peer that has gone

/// The error text of such a failure after its "<call>: ". The message is the system's, in
/// its language (none for some codes under Wine), so it is asked for, not written here.
inline std::string peerErrorText(int code) {
  std::string message = net::platform::errorMessage(code);
  return "error " + std::to_string(code) + (message.empty() ? "" : ": " + message);
}

}  // namespace testing_support
