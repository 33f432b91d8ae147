#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "net/http/HttpRequestHandler.h"

/// The HTTP echo: answers GET with its path and query, POST with its path and body.
class MyRequestHandler : public net::HttpRequestHandler {
 public:
  using HttpRequestHandler::HttpRequestHandler;

 protected:
  void do_GET() override;
  void do_POST() override;

 private:
  void do_action(std::string_view path, std::optional<std::string_view> query);
  /// Sends the echo text (UTF-8), given in pieces that follow one another, as the complete
  /// 200 response.
  void outputtxt(const std::string_view* text, std::size_t count);
};
