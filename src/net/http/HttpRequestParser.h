#pragma once
// The HTTP/1.0 request head as a pure function over bytes: no I/O, no allocation beyond
// the header list, every limit in one struct.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

struct RequestLimits {
  std::size_t maxLineBytes = 65536;  ///< request line and each header line, without the line end
  /// Of a request line refused as too long, the start the access log shows (no more than
  /// maxLineBytes, so the same bytes however the line arrived).
  std::size_t loggedLineBytes = 1024;
  std::size_t maxHeaders = 100;
  /// The most one request body may hold; past it the request is refused with 413. Room for it
  /// is set aside at once and its pages taken as bytes arrive: 256 MiB fits many times over in
  /// a 32-bit process, and on a 64-bit one a stream without end cannot exhaust the memory.
  std::uint64_t maxBodyBytes = 256u << 20;
};

struct HttpHeader {
  std::string_view name;
  std::string_view value;  ///< without surrounding blanks
};

/// Views into the parsed bytes; valid while they are.
struct RequestHead {
  std::string_view requestLine;  ///< without its line end; with a 414, its start (loggedLineBytes)
  std::string_view method;
  std::string_view target;
  std::string_view version;  ///< empty for an HTTP/0.9 simple request ("GET /path")
  std::vector<HttpHeader> headers;

  /// The first header of that name, matched without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class ParseStatus {
  Complete,    ///< the head is whole; the body starts at used
  Incomplete,  ///< more bytes are needed
  NoRequest,   ///< the peer ended, or sent an empty line, before a request line
  Refused,     ///< answer with code and reason
};

struct ParseResult {
  ParseStatus status = ParseStatus::Incomplete;
  std::size_t used = 0;  ///< bytes of the head, with Complete
  int code = 0;          ///< 400, 414, 431 or 505, with Refused
  std::string reason;    ///< why, with Refused; quotes the peer's bytes as they came
};

/// Parses the request head at the start of in. Lines end in CR LF or a bare LF. With
/// endOfInput the peer has stopped sending, so the end of in also ends the head. The
/// method is not checked here, except that a simple request must be a GET. A head whose body
/// length could be read two ways is refused with 400: Content-Length values that differ,
/// Transfer-Encoding with Content-Length, or a blank between a field name and its colon.
ParseResult parseRequestHead(std::string_view in, bool endOfInput, const RequestLimits& limits,
                             RequestHead& out);

/// A Content-Length value: a decimal integer with an optional sign and surrounding blanks,
/// or a comma-separated list of the same one repeated. Magnitudes past the range saturate.
/// Empty when the text is not such an integer.
std::optional<std::int64_t> parseContentLength(std::string_view text);

}  // namespace net
