#pragma once
// The HTTP echo's text, as pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace http_echo {

struct SplitTarget {
  std::string_view path;
  std::optional<std::string_view> query;  ///< absent when the target has no "?"
};

/// Splits at the last "?"; nothing is decoded or normalised.
SplitTarget splitTarget(std::string_view target);

/// "Your Path: <path>\r\nYour Data: <data>\r\n"
std::string echoText(std::string_view path, std::string_view data);
/// The echo text before its data: "Your Path: <path>\r\nYour Data: ". kEchoTextEnd follows the data.
std::string echoTextBefore(std::string_view path);
constexpr std::string_view kEchoTextEnd = "\r\n";

}  // namespace http_echo
