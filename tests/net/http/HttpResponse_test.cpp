/*
 * Compares the text built for status lines, headers and error pages with the exact bytes expected.
 * Status line and header are appended to the caller's string, while the error page is returned
 * whole.
 */
#include "net/http/HttpResponse.h"

#include <gtest/gtest.h>

namespace {

TEST(HttpResponse, StatusLineAndHeaders) {
  const struct {
    int code;
    const char* line;
  } cases[] = {
      {200, "HTTP/1.0 200 OK\r\n"},
      {400, "HTTP/1.0 400 Bad Request\r\n"},
      {414, "HTTP/1.0 414 URI Too Long\r\n"},
      {431, "HTTP/1.0 431 Request Header Fields Too Large\r\n"},
      {501, "HTTP/1.0 501 Not Implemented\r\n"},
      {505, "HTTP/1.0 505 HTTP Version Not Supported\r\n"},
      {599, "HTTP/1.0 599 Unknown\r\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    net::appendStatusLine(out, c.code);
    EXPECT_EQ(out, c.line);
  }
  std::string out = "HTTP/1.0 200 OK\r\n";
  net::appendHeader(out, "Content-Length", "27");
  EXPECT_EQ(out, "HTTP/1.0 200 OK\r\nContent-Length: 27\r\n");
}

TEST(HttpResponse, ErrorPageEscapesWhatItQuotes) {
  // Markup characters become entities, and the single byte E4 comes out as the two UTF-8 bytes C3
  // A4, matching the charset the page declares.
  EXPECT_EQ(net::errorPage(501, "unsupported method \"<b>\xE4\""),
            "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Error 501</title></head>\n"
            "<body><h1>501 Not Implemented</h1>\n<p>unsupported method &quot;&lt;b&gt;\xC3\xA4&quot;</p></body></html>\n");
}

}  // namespace
