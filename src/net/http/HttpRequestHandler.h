#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http/HttpRequestParser.h"
#include "net/http/RequestBody.h"
#include "net/http/RequestBuffers.h"
#include "net/tcp/ConnectionHandler.h"

namespace net {

/// Serves one HTTP/1.0 request per connection: reads and checks the head, refuses what it
/// cannot serve, calls do_GET or do_POST, and frames and logs the response. Output is held
/// back until the first body write or the end of the request, so a small response leaves
/// in one send; the response being the last the connection sends, its end may leave with it
/// (the close or shutdown follows at once). When request bytes may be left unread, the close
/// lingers, so the peer reads its response to an orderly end.
class HttpRequestHandler : public ConnectionHandler {
 public:
  HttpRequestHandler(Stream& stream, const Peer& peer, const RequestLimits& limits = {});
  ~HttpRequestHandler() override;

  void handle() final;

  /// ECHO_VERSION is the project's version, given by the build.
  static constexpr std::string_view kServerName = "echo-server/" ECHO_VERSION;

 protected:
  virtual void do_GET() = 0;
  virtual void do_POST() = 0;

  /// The request target exactly as sent, one char per byte.
  std::string_view target() const { return b_.head.target; }
  std::optional<std::string_view> header(std::string_view name) const { return b_.head.header(name); }
  /// Body bytes: max of them, or fewer when the peer ends its sending first. Its memory grows
  /// with the bytes that come, whatever length was declared. Empty when the body grows past
  /// maxBodyBytes: the request has then been refused with 413.
  std::optional<RequestBody> readBody(std::uint64_t max);

  /// Logs the request and starts the response (status line, Server, Date).
  void sendResponse(int code);
  void sendHeader(std::string_view name, std::string_view value);
  void endHeaders();
  /// Body bytes, in pieces sent in turn without being joined; the held-back head goes with
  /// them. Throws NetError when the peer is gone.
  void write(const std::string_view* body, std::size_t count);

 private:
  /// Reads the head; answers it when refused. Complete, Refused or NoRequest.
  ParseStatus readHead();
  /// Whether the peer may still send bytes that nobody will read.
  bool mayHaveMore() const;
  /// Ends the sending of a connection whose request was read whole.
  void endSending();
  void sendError(int code, const std::string& reason);
  /// Refuses with 413 a POST whose declared body is past the limit, before reading any of it.
  bool refusedDeclaredBody();
  void refuseBody(const std::string& what);
  /// Stamps the moment of the response on this thread's time stamps.
  void stamp();
  void flush();

  RequestLimits limits_;
  RequestBuffers b_;       // b_.in's first inSize_ bytes are the head, then body bytes
  std::size_t inSize_ = 0;
  std::size_t used_ = 0;   // bytes of b_.in taken by the head or read as body
  bool simple_ = false;    // an HTTP/0.9 simple request: the response is the body alone
  bool ended_ = false;     // the peer has ended its sending
  bool bodyRead_ = false;  // the body the head announces (if any) is read whole
  bool extra_ = false;     // bytes came after the body
};

}  // namespace net
