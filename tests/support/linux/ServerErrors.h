#pragma once
// The failures a TCP server meets, as Linux numbers and words them. tests/CMakeLists.txt
// picks this file or Windows'.

#include <cerrno>
#include <string>
#include <vector>

namespace testing_support {

/// A failed accept and what the accept loop makes of it: the pauses it takes before the next
/// try (one for a shortage, none when only that connection failed) and its console report.
struct AcceptFailure {
  int code;
  int pauses;
  std::string report;
};

inline std::vector<AcceptFailure> acceptFailures() {
  return {
      {ECONNABORTED, 0, "accept: error 103: Software caused connection abort"},
      {EPROTO, 0, "accept: error 71: Protocol error"},
      {EPERM, 0, "accept: error 1: Operation not permitted"},
      {ETIMEDOUT, 0, "accept: error 110: Connection timed out"},
      {EMFILE, 1, "accept: error 24: Too many open files"},
      {ENOBUFS, 1, "accept: error 105: No buffer space available"},
      {ENOMEM, 1, "accept: error 12: Cannot allocate memory"},
  };
}

constexpr int kNoThread = EAGAIN;          ///< the system has no thread to give
constexpr int kUnusableListener = EBADF;   ///< an accept on a socket that cannot accept
constexpr int kAddressInUse = EADDRINUSE;  ///< a bind to a port another socket listens on

/// The error text of such a failure after its "<call>: ".
inline std::string serverErrorText(int code) {
  switch (code) {
    case kNoThread: return "error 11: Resource temporarily unavailable";
    case kUnusableListener: return "error 9: Bad file descriptor";
    case kAddressInUse: return "error 98: Address already in use";
  }
  return "error " + std::to_string(code);
}

}  // namespace testing_support
