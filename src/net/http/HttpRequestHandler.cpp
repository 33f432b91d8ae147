#include "net/http/HttpRequestHandler.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "net/console/Console.h"
#include "net/os/Platform.h"
#include "net/console/Text.h"
#include "net/http/TimeStamps.h"

namespace net {

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// A buffer that an unusually large request made bigger than this is let go, not kept.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

/// Appends peer bytes (one char per byte) made safe for the console.
void appendForConsole(std::string& out, std::string_view bytes) {
  // Printable ASCII, the usual case, comes through both conversions unchanged.
  bool printable = std::all_of(bytes.begin(), bytes.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  if (printable)
    out += bytes;
  else
    out += escapeControls(latin1ToUtf8(bytes));
}

/// Appends the decimal digits of a status code, as std::to_string gives them.
void appendCode(std::string& out, int code) {
  char digits[16];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, code).ptr);
}

/// Buffers a finished handler leaves to the next one on its thread. A handler that finds
/// them taken (another is alive on the thread) starts with empty ones of its own.
struct SpareBuffers {
  std::string in;
  std::string out;
  std::string line;
  std::vector<HttpHeader> headers;
};
thread_local SpareBuffers spare;
thread_local TimeStamps stamps;

void keepIfSmall(std::string& buffer, std::string& keeper) {
  if (buffer.capacity() <= kKeptBufferBytes) buffer.swap(keeper);
}

}  // namespace

HttpRequestHandler::HttpRequestHandler(Stream& stream, const Peer& peer) : ConnectionHandler(stream, peer) {
  in_.swap(spare.in);
  out_.swap(spare.out);
  line_.swap(spare.line);
  head_.headers.swap(spare.headers);
  out_.clear();
}

HttpRequestHandler::~HttpRequestHandler() {
  keepIfSmall(in_, spare.in);
  keepIfSmall(out_, spare.out);
  keepIfSmall(line_, spare.line);
  head_.headers.swap(spare.headers);  // small: at most about a hundred views
}

std::string_view reasonPhrase(int code) {
  switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

std::string httpDate(std::int64_t unixSeconds) {
  std::tm tm{};
  platform::utcTime(unixSeconds, tm);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::string logTime(std::int64_t unixSeconds) {
  std::tm tm{};
  platform::localTime(unixSeconds, tm);
  char text[32];
  std::snprintf(text, sizeof text, "%02d/%s/%04d %02d:%02d:%02d", tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

void HttpRequestHandler::handle() {
  try {
    ParseStatus status = readHead();
    if (status == ParseStatus::NoRequest) return;  // nothing to answer
    if (status == ParseStatus::Complete) {
      if (head_.method == "GET") {
        do_GET();
      } else if (head_.method == "POST") {
        do_POST();
      } else {
        sendError(501, "unsupported method \"" + std::string(head_.method) + "\"");
      }
      flush();
    }
    // Closing with bytes unread would reset the connection, and the peer could lose the response.
    if (mayHaveMore()) stream_.drainAfterResponse();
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
    if (in_.size() < old + kReadChunk) in_.resize(old + kReadChunk);
    std::size_t got = stream_.receive(&in_[old], kReadChunk);
    inSize_ = old + got;
    std::string_view in(in_.data(), inSize_);
    bool endOfInput = got == 0;
    ended_ = endOfInput;
    const void* nl = std::memchr(in.data() + old, '\n', got);
    if (nl) lineStart = in.rfind('\n') + 1;
    // Parse again only when a line ended, the input ended, or a line grew past the limit.
    if (!nl && !endOfInput && in.size() - lineStart <= limits_.maxLineBytes) continue;

    ParseResult r = parseRequestHead(in, endOfInput, limits_, head_);
    switch (r.status) {
      case ParseStatus::Incomplete: continue;
      case ParseStatus::NoRequest: return r.status;
      case ParseStatus::Refused: sendError(r.code, r.reason); flush(); return r.status;
      case ParseStatus::Complete: {
        used_ = r.used;
        simple_ = head_.version.empty();
        auto length = head_.header("content-length");
        bodyRead_ = !head_.header("transfer-encoding") && (!length || parseContentLength(*length) == 0);
        return r.status;
      }
    }
  }
}

std::string HttpRequestHandler::readBody(std::uint64_t max) {
  std::size_t buffered = inSize_ - used_;
  std::string body;
  // A chunk more than the body: each receive asks for a whole one, so bytes sent after the
  // body show, and the string is never moved (a copy of a large body would double it).
  if (buffered < max && max <= kBodyReserve) body.reserve(static_cast<std::size_t>(max) + kReadChunk);
  body.assign(in_.data() + used_, static_cast<std::size_t>(std::min<std::uint64_t>(buffered, max)));
  used_ += body.size();
  while (body.size() < max) {
    std::size_t old = body.size();
    body.resize(old + kReadChunk);
    std::size_t got = stream_.receive(&body[old], kReadChunk);
    std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(got, max - old));
    extra_ = kept < got;
    body.resize(old + kept);
    if (got == 0) {
      ended_ = true;
      break;
    }
  }
  bodyRead_ = true;
  return body;
}

void HttpRequestHandler::beginLogLine() {
  stamps.update(platform::unixTime());
  line_.assign(peer_.address).append(" - - [").append(stamps.logTime()).append("] ");
}

void HttpRequestHandler::sendResponse(int code) {
  beginLogLine();
  line_ += '"';
  appendForConsole(line_, head_.requestLine);
  line_ += "\" ";
  appendCode(line_, code);
  line_ += " -";
  Console::errorLine(line_);
  if (simple_) return;  // a simple request gets the body alone
  out_ += "HTTP/1.0 ";
  appendCode(out_, code);
  out_ += ' ';
  out_ += reasonPhrase(code);
  out_ += "\r\n";
  sendHeader("Server", kServerName);
  sendHeader("Date", stamps.httpDate());  // the moment the log line was stamped
}

void HttpRequestHandler::sendHeader(std::string_view name, std::string_view value) {
  if (simple_) return;
  out_.append(name).append(": ").append(value).append("\r\n");
}

void HttpRequestHandler::endHeaders() {
  if (!simple_) out_ += "\r\n";
}

void HttpRequestHandler::write(std::initializer_list<std::string_view> body) {
  if (body.size() > kMaxPieces) throw std::length_error("more body pieces than a write takes");
  // Head and body leave in one gathered send: the body is never copied into the buffer.
  std::string_view pieces[kMaxPieces + 1];
  std::size_t count = 0;
  if (!out_.empty()) pieces[count++] = out_;
  for (std::string_view piece : body) pieces[count++] = piece;
  try {
    stream_.sendAll(pieces, count);
  } catch (...) {
    out_.clear();
    throw;
  }
  out_.clear();
}

void HttpRequestHandler::flush() {
  if (out_.empty()) return;
  // Emptied also when the send fails, so that nothing is sent twice; the room is kept.
  try {
    stream_.sendAll(out_);
  } catch (...) {
    out_.clear();
    throw;
  }
  out_.clear();
}

void HttpRequestHandler::sendError(int code, const std::string& reason) {
  beginLogLine();
  line_ += "refused with ";
  appendCode(line_, code);
  line_ += ": ";
  appendForConsole(line_, reason);
  Console::errorLine(line_);
  std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Error " + std::to_string(code) +
                     "</title></head>\n<body><h1>" + std::to_string(code) + " " + std::string(reasonPhrase(code)) +
                     "</h1>\n<p>" + escapeHtml(latin1ToUtf8(reason)) + "</p></body></html>\n";
  sendResponse(code);
  sendHeader("Connection", "close");
  sendHeader("Content-Type", "text/html; charset=utf-8");
  sendHeader("Content-Length", std::to_string(page.size()));
  endHeaders();
  if (head_.method != "HEAD") write({page});
}

}  // namespace net
