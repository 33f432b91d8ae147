/*
 * Appends the parts of a response head to the caller's string and builds error pages whole, with
 * status digits formatted in place by CodeDigits.
 */
#include "net/http/HttpResponse.h"

#include <charconv>

#include "net/console/Text.h"

namespace net {

std::string_view reasonPhrase(int code) {
  switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

// to_chars writes no terminator, so the length is kept: 404 gives 3. The longest 32-bit int,
// -2147483648, takes 11 of the 12 chars.
CodeDigits::CodeDigits(int code)
    : length_(static_cast<std::size_t>(std::to_chars(digits_, digits_ + sizeof digits_, code).ptr - digits_)) {}

void appendCode(std::string& out, int code) { out += CodeDigits(code).text(); }

void appendStatusLine(std::string& out, int code) {
  appendAll(out, {"HTTP/1.0 ", CodeDigits(code).text(), " ", reasonPhrase(code), "\r\n"});
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  appendAll(out, {name, ": ", value, "\r\n"});
}

std::string errorPage(int code, std::string_view why) {
  std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Error ";
  appendCode(page, code);
  page += "</title></head>\n<body><h1>";
  appendCode(page, code);
  page.append(" ").append(reasonPhrase(code)).append("</h1>\n<p>");
  // Converted to UTF-8 because the page declares that charset, where a lone byte such as 0xE9
  // would be malformed.
  page.append(escapeHtml(latin1ToUtf8(why))).append("</p></body></html>\n");
  return page;
}

}  // namespace net
