#pragma once

#include <string>

namespace testing_support {

/// The body of an HTTP response (after the empty line); empty without one.
inline std::string bodyOf(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

/// The first line of an HTTP response, without its line end.
inline std::string statusLineOf(const std::string& response) { return response.substr(0, response.find("\r\n")); }

}  // namespace testing_support
