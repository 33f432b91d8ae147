// libFuzzer target: the request-head parser, Content-Length, the target split and the text
// helpers, each checked against a property or a plain second formulation, and the HTTP
// handler fed the same request whole and in chunks.
//
// Input: byte 0 holds k (bits 0-2) and a small-limits flag (bit 3); with the flag, byte 1
// gives the line limit (bits 0-5) and the header limit (bits 6-7). Then k bytes of chunk
// sizes (each byte b is a chunk of b + 1 bytes, used in turn); the rest is the request.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "http_echo/EchoText.h"
#include "http_echo/MyRequestHandler.h"
#include "net/HttpRequestParser.h"
#include "net/Text.h"
#include "support/MemoryStream.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

bool inside(std::string_view part, std::string_view whole) {
  return part.data() == nullptr ? part.empty()
                                : part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// A parse result with its views turned into offsets, so results over different buffers compare.
struct Span {
  std::size_t offset = 0, size = 0;
  bool operator==(const Span& o) const { return offset == o.offset && size == o.size; }
};

struct Outcome {
  net::ParseStatus status;
  std::size_t used;
  int code;
  std::string reason;
  std::vector<Span> spans;  // request line, method, target, version, then each header's name and value

  bool operator==(const Outcome& o) const {
    return status == o.status && used == o.used && code == o.code && reason == o.reason && spans == o.spans;
  }
};

Outcome parse(std::string_view in, bool endOfInput, const net::RequestLimits& limits) {
  net::RequestHead head;
  net::ParseResult r = net::parseRequestHead(in, endOfInput, limits, head);
  std::vector<std::string_view> views = {head.requestLine, head.method, head.target, head.version};
  for (const net::HttpHeader& h : head.headers) {
    views.push_back(h.name);
    views.push_back(h.value);
  }
  Outcome out{r.status, r.used, r.code, r.reason, {}};
  for (std::string_view v : views) {
    check(inside(v, in), "a parsed view lies inside the input");
    out.spans.push_back({v.data() ? static_cast<std::size_t>(v.data() - in.data()) : 0, v.size()});
  }
  check(r.used <= in.size(), "used is within the input");
  check((r.status == net::ParseStatus::Refused) == (r.code != 0), "a code comes with a refusal only");
  check(r.status != net::ParseStatus::Complete || r.used > 0, "a complete head uses bytes");
  if (r.status == net::ParseStatus::Complete && head.version.empty())
    check(head.method == "GET" && !head.target.empty(), "a simple request is a GET with a target");
  if (r.status == net::ParseStatus::Complete) {
    std::size_t limit = limits.maxHeaders;
    check(head.headers.size() <= limit, "no more headers than the limit");
  }
  return out;
}

/// Parses after each chunk as the handler does, then once more at the end of input.
Outcome parseInChunks(std::string_view request, const std::vector<std::size_t>& sizes,
                      const net::RequestLimits& limits) {
  std::string buffer;
  std::size_t pos = 0, turn = 0;
  while (pos < request.size()) {
    std::size_t n = sizes.empty() ? request.size() : std::min(sizes[turn++ % sizes.size()], request.size() - pos);
    buffer.append(request.substr(pos, n));
    pos += n;
    Outcome o = parse(buffer, false, limits);
    if (o.status != net::ParseStatus::Incomplete) return o;
  }
  return parse(buffer, true, limits);
}

void checkParser(std::string_view request, const std::vector<std::size_t>& sizes, const net::RequestLimits& limits) {
  Outcome atEnd = parse(request, true, limits);
  check(atEnd.status != net::ParseStatus::Incomplete, "the end of input decides");
  Outcome open = parse(request, false, limits);
  if (open.status != net::ParseStatus::Incomplete)
    check(open == atEnd, "a decision made before the end of input stands at the end");
  check(parseInChunks(request, sizes, limits) == atEnd, "any chunking parses like the whole request");
}

/// A second formulation of Content-Length: sign, digits, saturation at the int64 range.
std::optional<std::int64_t> referenceContentLength(std::string_view t) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  bool negative = !t.empty() && t.front() == '-';
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) t.remove_prefix(1);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::size_t firstNonZero = t.find_first_not_of('0');
  t = firstNonZero == std::string_view::npos ? "0" : t.substr(firstNonZero);
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::uint64_t value = kMax;
  if (t.size() <= 19) std::from_chars(t.data(), t.data() + t.size(), value);  // 19 digits fit in uint64
  value = std::min(value, kMax);
  return negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
}

/// A second formulation of well-formed UTF-8: decode, then reject overlong forms,
/// surrogates and code points past U+10FFFF. Returns the offset of the first fault or npos.
std::size_t referenceUtf8Fault(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  static const std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned c = p[i];
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return i;
    }
    if (i + len > s.size()) return i;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::string_view::npos;
}

bool validUtf8(std::string_view s) {
  std::size_t bad = 0;
  return net::isValidUtf8(s, bad);
}

void checkText(std::string_view bytes) {
  std::size_t bad = 0;
  bool valid = net::isValidUtf8(bytes, bad);
  std::size_t expected = referenceUtf8Fault(bytes);
  check(valid == (expected == std::string_view::npos), "UTF-8 validity agrees with a plain decoder");
  if (!valid) {
    check(bad == expected, "the first fault is found where a plain decoder finds it");
    check(validUtf8(bytes.substr(0, bad)), "the bytes before the first fault are valid");
  }

  std::string utf8 = net::latin1ToUtf8(bytes);
  std::size_t high = 0;
  for (unsigned char c : bytes) high += c >= 0x80;
  check(utf8.size() == bytes.size() + high && validUtf8(utf8), "ISO-8859-1 becomes valid UTF-8, two bytes per high byte");

  for (std::string_view in : {bytes, std::string_view(utf8)}) {
    std::string out = net::escapeControls(in);
    for (std::size_t i = 0; i < out.size(); ++i) {
      auto c = static_cast<unsigned char>(out[i]);
      check(c >= 0x20 && c != 0x7F, "escaped text has no C0 control or DEL");
      if (c == 0xC2 && i + 1 < out.size()) {
        auto next = static_cast<unsigned char>(out[i + 1]);
        check(next < 0x80 || next > 0x9F, "escaped text has no C1 control");
      }
    }
    if (validUtf8(in)) check(validUtf8(out), "escaping keeps UTF-8 valid");
    if (in.find('\\') == std::string_view::npos) {
      // Without backslashes in the input, every \xNN came from escaping: undo it.
      std::string back;
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\\') {
          check(i + 4 <= out.size() && out[i + 1] == 'x', "an escape is whole");
          unsigned code = std::stoul(out.substr(i + 2, 2), nullptr, 16);
          if (code >= 0x80) back += '\xC2';
          back += static_cast<char>(code);
          i += 3;
        } else {
          back += out[i];
        }
      }
      check(back == in, "escaping can be undone");
    }

    std::string html = net::escapeHtml(in);
    check(html.find_first_of("<>\"'") == std::string::npos, "HTML-escaped text has no markup characters");
  }
}

void checkSplit(std::string_view target) {
  auto split = http_echo::splitTarget(target);
  check(inside(split.path, target), "the path lies inside the target");
  if (split.query) {
    check(inside(*split.query, target), "the query lies inside the target");
    check(split.query->find('?') == std::string_view::npos, "the split is at the last question mark");
    check(std::string(split.path) + "?" + std::string(*split.query) == target, "path ? query is the target");
  } else {
    check(split.path == target && target.find('?') == std::string_view::npos, "no question mark, no query");
  }
}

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

void checkHandler(std::string_view request, const std::vector<std::size_t>& sizes, bool head) {
  std::deque<std::string> chunks;
  for (std::size_t pos = 0, turn = 0; pos < request.size();) {
    std::size_t n = sizes.empty() ? request.size() : std::min(sizes[turn++ % sizes.size()], request.size() - pos);
    chunks.emplace_back(request.substr(pos, n));
    pos += n;
  }
  std::string whole = serve({std::string(request)});
  check(serve(std::move(chunks)) == whole, "the response does not depend on how the request was cut");
  std::size_t length = whole.find("\r\nContent-Length: ");
  std::size_t end = whole.find("\r\n\r\n");
  // A HEAD response announces the length of the body it leaves out.
  if (!head && length != std::string::npos && end != std::string::npos && length < end)
    check(std::stoul(whole.substr(length + 18)) == whole.size() - end - 4, "Content-Length counts the body");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.empty()) return 0;
  unsigned control = static_cast<unsigned char>(in[0]);
  in.remove_prefix(1);
  net::RequestLimits limits;
  bool smallLimits = control & 8;
  if (smallLimits) {
    if (in.empty()) return 0;
    auto b = static_cast<unsigned char>(in[0]);
    limits.maxLineBytes = b & 63;
    limits.maxHeaders = b >> 6;
    in.remove_prefix(1);
  }
  std::vector<std::size_t> sizes;
  for (unsigned k = control & 7; k > 0 && !in.empty(); --k) {
    sizes.push_back(static_cast<unsigned char>(in[0]) + 1u);
    in.remove_prefix(1);
  }

  checkParser(in, sizes, limits);
  auto length = net::parseContentLength(in);
  check(length == referenceContentLength(in), "Content-Length agrees with a plain reading");
  checkText(in);

  net::RequestHead head;
  bool complete = net::parseRequestHead(in, true, limits, head).status == net::ParseStatus::Complete;
  if (complete) {
    checkSplit(head.target);
    if (auto value = head.header("content-length"))
      check(net::parseContentLength(*value) == referenceContentLength(*value), "header Content-Length agrees");
  }
  // A refusal keeps the method it read, so a refused HEAD is answered without a body too.
  if (!smallLimits) checkHandler(in, sizes, head.method == "HEAD");
  return 0;
}
