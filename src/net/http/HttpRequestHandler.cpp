#include "net/http/HttpRequestHandler.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "net/console/Console.h"
#include "net/http/AccessLog.h"
#include "net/http/HttpResponse.h"
#include "net/http/TimeStamps.h"
#include "net/os/Platform.h"
#include "net/tcp/LingeringClose.h"

namespace net {

namespace {
constexpr std::size_t kReadChunk = 16 * 1024;
thread_local TimeStamps stamps;
}  // namespace

HttpRequestHandler::HttpRequestHandler(Stream& stream, const Peer& peer, const RequestLimits& limits)
    : ConnectionHandler(stream, peer), limits_(limits) {
  takeSpareBuffers(b_);
}

HttpRequestHandler::~HttpRequestHandler() { leaveSpareBuffers(b_); }

void HttpRequestHandler::handle() {
  try {
    ParseStatus status = readHead();
    if (status == ParseStatus::NoRequest) return;  // nothing to answer
    if (status == ParseStatus::Complete) {
      if (b_.head.method == "GET") {
        do_GET();
      } else if (b_.head.method == "POST") {
        if (!refusedDeclaredBody()) do_POST();
      } else {
        sendError(501, "unsupported method \"" + std::string(b_.head.method) + "\"");
      }
      flush();
    }
    // Closing with bytes unread would reset the connection, and the peer could lose the response.
    if (mayHaveMore()) lingeringClose(stream_);
    else endSending();
  } catch (const Stream::GivenUp& e) {
    Console::line(e.what());
  }
}

bool HttpRequestHandler::mayHaveMore() const {
  return !ended_ && (!bodyRead_ || extra_ || used_ < inSize_);
}

ParseStatus HttpRequestHandler::readHead() {
  std::size_t lineStart = 0;  // where the unfinished line begins
  while (true) {
    std::size_t old = inSize_;
    // The room is kept from request to request: it is cleared only when it grows.
    if (b_.in.size() < old + kReadChunk) b_.in.resize(old + kReadChunk);
    std::size_t got = stream_.receive(&b_.in[old], kReadChunk);
    inSize_ = old + got;
    std::string_view in(b_.in.data(), inSize_);
    bool endOfInput = got == 0;
    ended_ = endOfInput;
    const void* nl = std::memchr(in.data() + old, '\n', got);
    if (nl) lineStart = in.rfind('\n') + 1;
    // Parse again only when a line ended, the input ended, or a line grew past the limit.
    if (!nl && !endOfInput && in.size() - lineStart <= limits_.maxLineBytes) continue;

    ParseResult r = parseRequestHead(in, endOfInput, limits_, b_.head);
    switch (r.status) {
      case ParseStatus::Incomplete: continue;
      case ParseStatus::NoRequest: return r.status;
      case ParseStatus::Refused: sendError(r.code, r.reason); flush(); return r.status;
      case ParseStatus::Complete: {
        used_ = r.used;
        simple_ = b_.head.version.empty();
        auto length = b_.head.header("content-length");
        bodyRead_ = !b_.head.header("transfer-encoding") && (!length || parseContentLength(*length) == 0);
        return r.status;
      }
    }
  }
}

std::optional<RequestBody> HttpRequestHandler::readBody(std::uint64_t max) {
  const std::uint64_t bound = limits_.maxBodyBytes;
  RequestBody body;
  const auto buffered = static_cast<std::size_t>(std::min<std::uint64_t>(inSize_ - used_, max));
  body.append(std::string_view(b_.in.data() + used_, buffered));
  used_ += buffered;
  while (body.size() < max && body.size() <= bound) {
    // Each receive asks for a whole chunk, so bytes sent after the body, or past the bound, show.
    const std::size_t old = body.size();
    std::size_t got = stream_.receive(body.room(kReadChunk), kReadChunk);
    std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(got, max - old));
    extra_ = kept < got;
    body.grow(kept);
    if (got == 0) {
      ended_ = true;
      break;
    }
  }
  if (body.size() > bound) {
    body.clear();  // let the memory go before the refusal is made
    refuseBody("body");
    return std::nullopt;
  }
  bodyRead_ = true;
  return body;
}

bool HttpRequestHandler::refusedDeclaredBody() {
  const auto text = b_.head.header("content-length");
  const auto length = text ? parseContentLength(*text) : std::nullopt;
  if (!length || *length < 0 || static_cast<std::uint64_t>(*length) <= limits_.maxBodyBytes) return false;
  refuseBody("Content-Length " + std::to_string(*length));
  return true;
}

void HttpRequestHandler::refuseBody(const std::string& what) {
  sendError(413, what + " past the limit of " + std::to_string(limits_.maxBodyBytes) + " bytes");
  flush();
}

void HttpRequestHandler::endSending() {
  // The end leaves now, with what the response held back for it: were the peer to send more
  // before the close, the close would reset the connection and drop the bytes held.
  try {
    stream_.shutdownSend();
  } catch (const std::exception&) {
    // The peer is gone, or was given up while the response went out, which was told then.
  }
}

void HttpRequestHandler::stamp() { stamps.update(platform::unixTime()); }

void HttpRequestHandler::sendResponse(int code) {
  stamp();
  formatAccessLine(b_.logLine, peer_.address, stamps.logTime(), b_.head.requestLine, code);
  Console::errorLine(b_.logLine);
  if (simple_) return;  // a simple request gets the body alone
  appendStatusLine(b_.out, code);
  appendHeader(b_.out, "Server", kServerName);
  appendHeader(b_.out, "Date", stamps.httpDate());  // the moment the log line was stamped
}

void HttpRequestHandler::sendHeader(std::string_view name, std::string_view value) {
  if (!simple_) appendHeader(b_.out, name, value);
}

void HttpRequestHandler::endHeaders() {
  if (!simple_) b_.out += "\r\n";
}

void HttpRequestHandler::write(const std::string_view* body, std::size_t count) {
  // Head and body leave in one gathered send: the body is never copied into the buffer. A
  // few pieces are listed on the stack; only a large body's blocks need the heap.
  std::string_view few[8];
  std::vector<std::string_view> many;
  std::string_view* pieces = few;
  if (count + 1 > std::size(few)) {
    many.resize(count + 1);
    pieces = many.data();
  }
  std::size_t n = 0;
  if (!b_.out.empty()) pieces[n++] = b_.out;
  for (std::size_t i = 0; i < count; ++i) pieces[n++] = body[i];
  try {
    stream_.sendLast(pieces, n);
  } catch (...) {
    b_.out.clear();
    throw;
  }
  b_.out.clear();
}

void HttpRequestHandler::flush() {
  if (b_.out.empty()) return;
  // Emptied also when the send fails, so that nothing is sent twice; the room is kept.
  try {
    const std::string_view out = b_.out;
    stream_.sendLast(&out, 1);
  } catch (...) {
    b_.out.clear();
    throw;
  }
  b_.out.clear();
}

void HttpRequestHandler::sendError(int code, const std::string& reason) {
  stamp();
  formatRefusalLine(b_.logLine, peer_.address, stamps.logTime(), code, reason);
  Console::errorLine(b_.logLine);
  const std::string page = errorPage(code, reason);
  sendResponse(code);
  sendHeader("Connection", "close");
  sendHeader("Content-Type", "text/html; charset=utf-8");
  sendHeader("Content-Length", std::to_string(page.size()));
  endHeaders();
  const std::string_view body = page;
  if (b_.head.method != "HEAD") write(&body, 1);
}

}  // namespace net
