#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "net/ConnectionHandler.h"
#include "net/HttpRequestParser.h"

namespace net {

/// Serves one HTTP/1.0 request per connection: reads and checks the head, refuses what it
/// cannot serve, calls do_GET or do_POST, and frames and logs the response. Output is held
/// back until the first body write or the end of the request, so a small response leaves
/// in one send. When request bytes may be left unread, the connection is drained before it
/// closes, so the peer reads its response to an orderly end. Its buffers pass from one
/// handler to the next on the same thread, so serving a request allocates next to nothing.
class HttpRequestHandler : public ConnectionHandler {
 public:
  HttpRequestHandler(Stream& stream, const Peer& peer);
  ~HttpRequestHandler() override;

  void handle() final;

  /// ECHO_VERSION is the project's version, given by the build.
  static constexpr std::string_view kServerName = "echo-server/" ECHO_VERSION;

 protected:
  virtual void do_GET() = 0;
  virtual void do_POST() = 0;

  /// The request target exactly as sent, one char per byte.
  std::string_view target() const { return head_.target; }
  std::optional<std::string_view> header(std::string_view name) const { return head_.header(name); }
  /// Body bytes: max of them, or fewer when the peer ends its sending first. Room for a body
  /// of up to kBodyReserve bytes is set aside at once, so it is never moved while it grows;
  /// pages are taken only as bytes arrive.
  std::string readBody(std::uint64_t max);

  /// Logs the request and starts the response (status line, Server, Date).
  void sendResponse(int code);
  void sendHeader(std::string_view name, std::string_view value);
  void endHeaders();
  /// Body bytes, in up to kMaxPieces pieces sent in turn without being joined; the held-back
  /// head goes with them. Throws NetError when the peer is gone.
  void write(std::initializer_list<std::string_view> body);

  static constexpr std::size_t kMaxPieces = 4;
  static constexpr std::uint64_t kBodyReserve = 256u << 20;

 private:
  /// Reads the head; answers it when refused. Complete, Refused or NoRequest.
  ParseStatus readHead();
  /// Whether the peer may still send bytes that nobody will read.
  bool mayHaveMore() const;
  void sendError(int code, const std::string& reason);
  /// Stamps the time and starts an access-log line in line_: "<peer> - - [<time>] ".
  void beginLogLine();
  void flush();

  RequestLimits limits_;
  std::string in_;         // receive room; its first inSize_ bytes are the head, then body bytes
  std::size_t inSize_ = 0;
  std::size_t used_ = 0;   // bytes of in_ taken by the head or read as body
  RequestHead head_;
  bool simple_ = false;    // an HTTP/0.9 simple request: the response is the body alone
  bool ended_ = false;     // the peer has ended its sending
  bool bodyRead_ = false;  // the body the head announces (if any) is read whole
  bool extra_ = false;     // bytes came after the body
  std::string out_;        // response bytes not yet sent
  std::string line_;       // the log line being written
};

/// The reason phrase of a status code.
std::string_view reasonPhrase(int code);
/// HTTP date of a moment: "Tue, 15 Dec 2026 09:40:11 GMT".
std::string httpDate(std::int64_t unixSeconds);
/// Access-log time stamp in local time: "15/Dec/2026 10:40:11".
std::string logTime(std::int64_t unixSeconds);

}  // namespace net
