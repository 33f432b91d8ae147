// libFuzzer target: the whole HTTP echo handler, fed the same request whole and in chunks;
// the responses must be the same, and a response's Content-Length must count its body.
// Slower than the others (each input is served twice); input layout: FuzzInput.h.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "fuzz/FuzzInput.h"
#include "fuzz/Properties.h"
#include "http_echo/MyRequestHandler.h"
#include "net/http/HttpRequestParser.h"
#include "support/MemoryStream.h"

namespace {

/// The response without its Date line, which depends on the clock.
std::string withoutDate(std::string response) {
  std::size_t at = response.find("\r\nDate: ");
  if (at != std::string::npos) response.erase(at, response.find("\r\n", at + 2) - at);
  return response;
}

std::string serve(std::deque<std::string> chunks) {
  testing_support::MemoryStream stream(std::move(chunks));
  net::Peer peer{"192.0.2.1", 1};
  MyRequestHandler handler(stream, peer);
  handler.handle();
  return withoutDate(stream.sent);
}

void checkHandler(const fuzz::FuzzInput& input, bool head) {
  std::string_view request = input.request;
  std::deque<std::string> chunks;
  for (std::string_view chunk : input.chunks()) chunks.emplace_back(chunk);
  std::string whole = serve({std::string(request)});
  fuzz::check(serve(std::move(chunks)) == whole, "the response does not depend on how the request was cut");
  std::size_t length = whole.find("\r\nContent-Length: ");
  std::size_t end = whole.find("\r\n\r\n");
  // A HEAD response announces the length of the body it leaves out.
  if (!head && length != std::string::npos && end != std::string::npos && length < end)
    fuzz::check(std::stoul(whole.substr(length + 18)) == whole.size() - end - 4, "Content-Length counts the body");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  if (!input.valid || input.smallLimits) return 0;  // the handler has fixed limits
  net::RequestHead head;
  net::parseRequestHead(input.request, true, input.limits, head);
  // A refusal keeps the method it read, so a refused HEAD is answered without a body too.
  checkHandler(input, head.method == "HEAD");
  return 0;
}
