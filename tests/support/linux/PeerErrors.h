#pragma once
// A peer gone away as Linux reports it. tests/CMakeLists.txt picks this file or Windows'.

#include <cerrno>
#include <string>

namespace testing_support {

constexpr int kPeerReset = ECONNRESET;  ///< a receive from a peer that reset
constexpr int kPeerGone = EPIPE;        ///< a send to a peer that has closed

/// The error text of such a failure after its "<call>: ".
inline std::string peerErrorText(int code) {
  return code == kPeerReset ? "error 104: Connection reset by peer" : "error 32: Broken pipe";
}

}  // namespace testing_support
