#pragma once
// The failures a TCP server meets, as Winsock numbers them. tests/CMakeLists.txt picks this
// file or Linux'.

#include <string>
#include <vector>

#include "net/os/Platform.h"

namespace testing_support {

/// The error text of a failure after its "<call>: ". The message is the system's, in its
/// language (none for some codes under Wine), so it is asked for, not written here.
inline std::string serverErrorText(int code) {
  std::string message = net::platform::errorMessage(code);
  return "error " + std::to_string(code) + (message.empty() ? "" : ": " + message);
}

/// A failed accept and what the accept loop makes of it: the pauses it takes before the next
/// try (one for a shortage, none when only that connection failed) and its console report.
struct AcceptFailure {
  int code;
  int pauses;
  std::string report;
};

inline std::vector<AcceptFailure> acceptFailures() {
  std::vector<AcceptFailure> failures;
  const int atOnce[] = {10054 /* WSAECONNRESET */, 10053 /* WSAECONNABORTED */, 10060 /* WSAETIMEDOUT */,
                        10051 /* WSAENETUNREACH */};
  const int afterPause[] = {10024 /* WSAEMFILE */, 10055 /* WSAENOBUFS */};
  for (int code : atOnce) failures.push_back({code, 0, "accept: " + serverErrorText(code)});
  for (int code : afterPause) failures.push_back({code, 1, "accept: " + serverErrorText(code)});
  return failures;
}

constexpr int kNoThread = 8;               ///< ERROR_NOT_ENOUGH_MEMORY: no thread to give
constexpr int kUnusableListener = 10038;   ///< WSAENOTSOCK: an accept on what is no socket
constexpr int kAddressInUse = 10048;       ///< WSAEADDRINUSE: a port another socket holds

}  // namespace testing_support
