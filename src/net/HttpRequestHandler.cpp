/*
 * Takes one request from the stream to its answer. readHead gathers bytes in in_ until the parser
 * can decide, then records in used_ where the body starts and in simple_ whether the response goes
 * without a head. A handler then calls sendResponse, sendHeader, endHeaders and write in that
 * order: the first three send nothing themselves, and write sends the held-back head together with
 * the first body bytes. Refusals take the same path through sendError.
 */
#include "net/HttpRequestHandler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "net/Console.h"
#include "net/Platform.h"
#include "net/Text.h"

namespace net {

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

/// Peer bytes (one char per byte) made safe for the console.
std::string forConsole(std::string_view bytes) { return escapeControls(latin1ToUtf8(bytes)); }

}  // namespace

// A code with no case here goes out as "Unknown", so a newly used status needs its own line.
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
  // tm_wday and tm_mon count from 0, matching the tables, and tm_year from 1900: moment 0 gives
  // "Thu, 01 Jan 1970 00:00:00 GMT".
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
  if (!readHead()) return;
  if (head_.method == "GET") {
    do_GET();
  } else if (head_.method == "POST") {
    do_POST();
  } else {
    sendError(501, "unsupported method \"" + std::string(head_.method) + "\"");
  }
  // Sends a head that no write took along, such as the 501 answer to HEAD, which has no page.
  flush();
}

bool HttpRequestHandler::readHead() {
  std::size_t lineStart = 0;  // where the unfinished line begins
  while (true) {
    std::size_t old = in_.size();
    in_.resize(old + kReadChunk);
    std::size_t got = stream_.receive(&in_[old], kReadChunk);
    in_.resize(old + got);
    bool endOfInput = got == 0;
    const void* nl = std::memchr(in_.data() + old, '\n', got);
    // One receive may bring several lines; only what follows the last newline is unfinished. With
    // 10 bytes held and "ab\ncd" received, lineStart becomes 13.
    if (nl) lineStart = in_.rfind('\n') + 1;
    // Parse again only when a line ended, the input ended, or a line grew past the limit.
    if (!nl && !endOfInput && in_.size() - lineStart <= limits_.maxLineBytes) continue;

    ParseResult r = parseRequestHead(in_, endOfInput, limits_, head_);
    switch (r.status) {
      case ParseStatus::Incomplete: continue;
      case ParseStatus::NoRequest: return false;
      // simple_ is still false here, so a refusal goes out with a full head.
      case ParseStatus::Refused: sendError(r.code, r.reason); flush(); return false;
      case ParseStatus::Complete:
        used_ = r.used;
        simple_ = head_.version.empty();
        return true;
    }
  }
}

std::string HttpRequestHandler::readBody(std::uint64_t max) {
  std::size_t buffered = in_.size() - used_;
  // Body bytes that came with the head are handed out first, and used_ moves past them so that a
  // second call does not repeat them. With 100 bytes buffered and max 300, the loop asks the
  // stream for 200 more.
  std::string body = in_.substr(used_, static_cast<std::size_t>(std::min<std::uint64_t>(buffered, max)));
  used_ += body.size();
  while (body.size() < max) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(max - body.size(), kReadChunk));
    std::size_t old = body.size();
    body.resize(old + want);
    std::size_t got = stream_.receive(&body[old], want);
    // Cuts off the room that receive did not fill, so the body holds received bytes only.
    body.resize(old + got);
    if (got == 0) break;
  }
  return body;
}

void HttpRequestHandler::logLine(std::string_view tail) const {
  std::string line = peer_.address;
  line += " - - [";
  line += logTime(now());
  line += "] ";
  line += tail;
  Console::errorLine(line);
}

void HttpRequestHandler::sendResponse(int code) {
  // Comes before the simple_ test, so simple requests are logged too.
  logLine("\"" + forConsole(head_.requestLine) + "\" " + std::to_string(code) + " -");
  if (simple_) return;  // a simple request gets the body alone
  out_ += "HTTP/1.0 ";
  out_ += std::to_string(code);
  out_ += ' ';
  out_ += reasonPhrase(code);
  out_ += "\r\n";
  sendHeader("Server", kServerName);
  sendHeader("Date", httpDate(now()));
}

void HttpRequestHandler::sendHeader(std::string_view name, std::string_view value) {
  if (simple_) return;
  out_.append(name).append(": ").append(value).append("\r\n");
}

void HttpRequestHandler::endHeaders() {
  if (!simple_) out_ += "\r\n";
}

void HttpRequestHandler::write(std::string_view body) {
  // With no head held back, the body is sent without a copy into out_.
  if (out_.empty()) {
    stream_.sendAll(body);
    return;
  }
  out_ += body;
  flush();
}

void HttpRequestHandler::flush() {
  if (out_.empty()) return;
  std::string pending;
  pending.swap(out_);  // nothing is sent twice, even when this send fails
  stream_.sendAll(pending);
}

void HttpRequestHandler::sendError(int code, const std::string& reason) {
  logLine("refused with " + std::to_string(code) + ": " + forConsole(reason));
  // Built before the head because Content-Length needs its size in bytes after escaping and
  // conversion to UTF-8.
  std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Error " + std::to_string(code) +
                     "</title></head>\n<body><h1>" + std::to_string(code) + " " + std::string(reasonPhrase(code)) +
                     "</h1>\n<p>" + escapeHtml(latin1ToUtf8(reason)) + "</p></body></html>\n";
  sendResponse(code);
  sendHeader("Connection", "close");
  sendHeader("Content-Type", "text/html; charset=utf-8");
  sendHeader("Content-Length", std::to_string(page.size()));
  endHeaders();
  if (head_.method != "HEAD") write(page);
}

}  // namespace net
