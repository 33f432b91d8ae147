/*
 * Splits request targets and assembles the HTTP echo's text with plain string operations.
 */
#include "http_echo/EchoText.h"

#include "net/console/Text.h"

namespace http_echo {

// The returned views point into target's characters, which must outlive them. "/a?b?c" gives
// "/a?b" and "c"; "/a?" gives an empty query, not an absent one.
SplitTarget splitTarget(std::string_view target) {
  std::size_t mark = target.rfind('?');
  if (mark == std::string_view::npos) return {target, std::nullopt};
  return {target.substr(0, mark), target.substr(mark + 1)};
}

namespace {
constexpr std::string_view kPath = "Your Path: ", kData = "Your Data: ";
}

std::string echoText(std::string_view path, std::string_view data) {
  std::string text;
  net::appendAll(text, {kPath, path, kEchoTextEnd, kData, data, kEchoTextEnd});
  return text;
}

std::string echoTextBefore(std::string_view path) {
  std::string text;
  net::appendAll(text, {kPath, path, kEchoTextEnd, kData});
  return text;
}

}  // namespace http_echo
