#include "http_echo/MyRequestHandler.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "http_echo/EchoText.h"
#include "net/console/Console.h"
#include "net/console/Text.h"

using http_echo::echoText;
using http_echo::echoTextBefore;
using http_echo::kEchoTextEnd;
using http_echo::splitTarget;

namespace {

// Failures end the request and are only reported: the client sees the connection close.
void report(const std::exception& e) { net::Console::line(net::escapeControls(e.what())); }

}  // namespace

void MyRequestHandler::do_GET() {
  try {
    // The target is read one character per byte (ISO-8859-1) and echoed in UTF-8.
    std::string target = net::latin1ToUtf8(this->target());
    auto split = splitTarget(target);
    do_action(split.path, split.query);
  } catch (const std::exception& e) {
    report(e);
  }
}

void MyRequestHandler::do_action(std::string_view path, std::optional<std::string_view> query) {
  const std::string text = echoText(path, query.value_or(""));
  const std::string_view piece = text;
  outputtxt(&piece, 1);
}

void MyRequestHandler::do_POST() {
  try {
    std::string target = net::latin1ToUtf8(this->target());
    std::string_view path = splitTarget(target).path;

    auto lengthText = header("content-length");
    if (auto coding = header("transfer-encoding"))
      throw std::runtime_error("POST body in transfer coding \"" + net::latin1ToUtf8(*coding) +
                               "\" not read: it needs a Content-Length");
    if (!lengthText) throw std::runtime_error("POST without Content-Length");
    auto length = net::parseContentLength(*lengthText);
    if (!length)
      throw std::runtime_error("Content-Length is not an integer: \"" + net::latin1ToUtf8(*lengthText) + "\"");
    // A negative length reads to the end of the peer's sending.
    std::uint64_t want = *length < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(*length);

    std::optional<net::RequestBody> body = readBody(want);
    if (!body) return;  // past the limit: refused already
    std::vector<std::string_view> text = body->pieces();
    std::size_t bad = 0;
    if (!net::isValidUtf8(text, bad))
      throw std::runtime_error("POST body is not valid UTF-8 (at byte " + std::to_string(bad) + ")");
    // The body goes out in the pieces it was read in: copying it into the text would double a large one.
    const std::string before = echoTextBefore(path);
    text.insert(text.begin(), before);
    text.push_back(kEchoTextEnd);
    outputtxt(text.data(), text.size());
  } catch (const std::exception& e) {
    report(e);
  }
}

void MyRequestHandler::outputtxt(const std::string_view* text, std::size_t count) {
  try {
    std::size_t size = 0;
    for (std::size_t i = 0; i < count; ++i) size += text[i].size();
    sendResponse(200);
    sendHeader("Content-type", "text/html; charset=UTF-8");
    sendHeader("Content-Length", std::to_string(size));
    // The body reflects the client's input: no script may run from it, nor may it be sniffed.
    sendHeader("Content-Security-Policy", "sandbox");
    sendHeader("X-Content-Type-Options", "nosniff");
    endHeaders();
    write(text, count);
  } catch (const std::exception& e) {
    report(e);
  }
}
