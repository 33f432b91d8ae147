// libFuzzer target: the request-head parser alone, a pure function, so it runs fast. Each
// input is parsed whole, before and at the end of input, and chunk by chunk as the handler
// feeds it; every decision must agree and every view must lie inside the input.
// Input layout: FuzzInput.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "fuzz/Properties.h"
#include "net/http/HttpRequestParser.h"

namespace {

// A parse result with its views turned into offsets, so results over different buffers compare.
struct Span {
  std::size_t offset = 0, size = 0;
  bool operator==(const Span& o) const { return offset == o.offset && size == o.size; }
};

struct Outcome {
  net::ParseStatus status = net::ParseStatus::Incomplete;
  std::size_t used = 0;
  int code = 0;
  std::string reason;
  std::vector<Span> spans;  // request line, method, target, version, then each header's name and value

  bool operator==(const Outcome& o) const {
    return status == o.status && used == o.used && code == o.code && reason == o.reason && spans == o.spans;
  }
};

/// a equals the lower-case name b, without regard to the case of a's letters.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if ((a[i] >= 'A' && a[i] <= 'Z' ? a[i] + ('a' - 'A') : a[i]) != b[i]) return false;
  return true;
}

/// A head taken as complete has one reading of its body's length: no blank before a field's
/// colon, no Transfer-Encoding beside a Content-Length, and one Content-Length value.
void checkFraming(std::string_view in, const net::RequestHead& head) {
  bool coding = false;
  std::optional<std::int64_t> length;
  bool hasLength = false;
  for (const net::HttpHeader& h : head.headers) {
    std::size_t end = static_cast<std::size_t>(h.name.data() - in.data()) + h.name.size();
    fuzz::check(end < in.size() && in[end] == ':', "a field name ends at its colon");
    if (sameName(h.name, "transfer-encoding")) coding = true;
    if (!sameName(h.name, "content-length")) continue;
    auto value = net::parseContentLength(h.value);
    if (hasLength && value && length)
      fuzz::check(*value == *length, "every Content-Length of a complete head says the same");
    if (!hasLength) length = value;
    hasLength = true;
  }
  fuzz::check(!(coding && hasLength), "no Transfer-Encoding beside a Content-Length");
}

/// Parses in and checks what must hold of any result; the outcome goes to out, whose room
/// is kept from one input to the next.
void parse(std::string_view in, bool endOfInput, const net::RequestLimits& limits, Outcome& out) {
  static net::RequestHead head;  // its header list keeps its room, as the handler's does
  net::ParseResult r = net::parseRequestHead(in, endOfInput, limits, head);
  out.status = r.status;
  out.used = r.used;
  out.code = r.code;
  out.reason = std::move(r.reason);
  out.spans.clear();
  auto add = [&](std::string_view v) {
    fuzz::check(fuzz::inside(v, in), "a parsed view lies inside the input");
    out.spans.push_back({v.data() ? static_cast<std::size_t>(v.data() - in.data()) : 0, v.size()});
  };
  for (std::string_view v : {head.requestLine, head.method, head.target, head.version}) add(v);
  for (const net::HttpHeader& h : head.headers) {
    add(h.name);
    add(h.value);
  }
  fuzz::check(r.used <= in.size(), "used is within the input");
  fuzz::check((r.status == net::ParseStatus::Refused) == (r.code != 0), "a code comes with a refusal only");
  fuzz::check(r.status != net::ParseStatus::Complete || r.used > 0, "a complete head uses bytes");
  if (r.status == net::ParseStatus::Complete && head.version.empty())
    fuzz::check(head.method == "GET" && !head.target.empty(), "a simple request is a GET with a target");
  if (r.status == net::ParseStatus::Complete) {
    fuzz::check(head.headers.size() <= limits.maxHeaders, "no more headers than the limit");
    checkFraming(in, head);
  }
}

/// Parses each proper prefix that ends a chunk, as the handler does when that chunk has come;
/// true with the first decision in out, false when every prefix needs more.
bool decidedBeforeLastChunk(const fuzz::FuzzInput& input, Outcome& out) {
  std::string_view request = input.request;
  for (std::size_t pos = input.chunkAt(0, 0), turn = 1; pos < request.size(); pos += input.chunkAt(pos, turn++)) {
    parse(request.substr(0, pos), false, input.limits, out);
    if (out.status != net::ParseStatus::Incomplete) return true;
  }
  return false;
}

void checkParser(const fuzz::FuzzInput& input) {
  static Outcome atEnd, open, chunked;
  parse(input.request, true, input.limits, atEnd);
  fuzz::check(atEnd.status != net::ParseStatus::Incomplete, "the end of input decides");
  parse(input.request, false, input.limits, open);
  const bool openDecided = open.status != net::ParseStatus::Incomplete;
  if (openDecided) fuzz::check(open == atEnd, "a decision made before the end of input stands at the end");
  // After the last chunk the handler parses the whole request, open and then at the end:
  // those are the two parses above.
  if (decidedBeforeLastChunk(input, chunked))
    fuzz::check(chunked == atEnd, "any chunking parses like the whole request");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  if (input.valid) checkParser(input);
  return 0;
}
