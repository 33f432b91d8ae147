#include "net/http/HttpResponse.h"

#include <charconv>

#include "net/console/Text.h"

namespace net {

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

void appendCode(std::string& out, int code) {
  char digits[16];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, code).ptr);
}

void appendStatusLine(std::string& out, int code) {
  out += "HTTP/1.0 ";
  appendCode(out, code);
  out += ' ';
  out += reasonPhrase(code);
  out += "\r\n";
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

std::string errorPage(int code, std::string_view why) {
  std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Error ";
  appendCode(page, code);
  page += "</title></head>\n<body><h1>";
  appendCode(page, code);
  page.append(" ").append(reasonPhrase(code)).append("</h1>\n<p>");
  page.append(escapeHtml(latin1ToUtf8(why))).append("</p></body></html>\n");
  return page;
}

}  // namespace net
