#pragma once
// The bytes of a response head and of an error reply, as pure functions.

#include <cstddef>
#include <string>
#include <string_view>

namespace net {

/// The reason phrase of a status code.
std::string_view reasonPhrase(int code);
/// The decimal digits of a status code.
class CodeDigits {
 public:
  explicit CodeDigits(int code);
  std::string_view text() const { return {digits_, length_}; }

 private:
  char digits_[12];
  std::size_t length_;
};

/// Appends the decimal digits of a status code.
void appendCode(std::string& out, int code);
/// Appends "HTTP/1.0 <code> <reason>" and the line end.
void appendStatusLine(std::string& out, int code);
/// Appends "<name>: <value>" and the line end.
void appendHeader(std::string& out, std::string_view name, std::string_view value);
/// The short HTML page of an error reply. why may quote the peer's bytes (one char per byte):
/// it is shown as ISO-8859-1 text, escaped.
std::string errorPage(int code, std::string_view why);

}  // namespace net
