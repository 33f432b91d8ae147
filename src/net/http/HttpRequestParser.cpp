#include "net/http/HttpRequestParser.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace net {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

enum class LineStatus { Got, NeedMore, End, TooLong };

/// The line that starts at pos, without its line end; next is where the following one starts.
LineStatus nextLine(std::string_view in, std::size_t pos, bool endOfInput, std::size_t maxBytes,
                    std::string_view& line, std::size_t& next) {
  std::string_view rest = in.substr(pos);
  auto* nl = static_cast<const char*>(std::memchr(rest.data(), '\n', rest.size()));
  if (nl) {
    line = rest.substr(0, static_cast<std::size_t>(nl - rest.data()));
    next = pos + line.size() + 1;
  } else if (endOfInput) {
    if (rest.empty()) return LineStatus::End;
    line = rest;
    next = in.size();
  } else {
    line = rest;  // unfinished: decide early only when it is already too long
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > maxBytes) return LineStatus::TooLong;
  return nl || endOfInput ? LineStatus::Got : LineStatus::NeedMore;
}

/// Splits at runs of blanks into at most max words; returns the count, or max + 1 for more.
std::size_t splitWords(std::string_view line, std::string_view* words, std::size_t max) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i == line.size()) return count;
    if (count == max) return max + 1;
    std::size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    words[count++] = line.substr(start, i - start);
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

/// "HTTP/<digits>.<digits>"; major gets the first number, saturated.
bool parseVersion(std::string_view v, unsigned long& major) {
  constexpr std::string_view kPrefix = "HTTP/";
  if (v.substr(0, kPrefix.size()) != kPrefix) return false;
  v.remove_prefix(kPrefix.size());
  std::size_t dot = v.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == v.size()) return false;
  major = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i == dot) continue;
    if (!isDigit(v[i])) return false;
    if (i < dot && major < 1000) major = major * 10 + static_cast<unsigned long>(v[i] - '0');
  }
  return true;
}

ParseResult refuse(int code, std::string reason) {
  ParseResult r;
  r.status = ParseStatus::Refused;
  r.code = code;
  r.reason = std::move(reason);
  return r;
}

/// Calls each(member) for the comma-separated members of a field value, blanks trimmed;
/// stops at the first that each returns false for, and then returns false.
template <class Each>
bool forEachMember(std::string_view value, Each each) {
  while (true) {
    std::size_t comma = value.find(',');
    if (!each(trimBlanks(value.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

/// The head complete as parsed, or a refusal when its body's length could be read two ways.
ParseResult checkFraming(const RequestHead& head, ParseResult complete) {
  std::optional<std::string_view> length;
  std::optional<std::string_view> coding;
  std::string differing;
  for (const HttpHeader& h : head.headers) {
    if (equalsIgnoreCase(h.name, "transfer-encoding")) {
      if (!coding) coding = h.value;
    } else if (equalsIgnoreCase(h.name, "content-length")) {
      forEachMember(h.value, [&](std::string_view member) {
        if (!length) length = member;
        if (member == *length) return true;
        differing = "Content-Length values differ: \"" + std::string(*length) + "\" and \"" + std::string(member) + "\"";
        return false;
      });
      if (!differing.empty()) return refuse(400, differing);
    }
  }
  if (coding && length)
    return refuse(400, "Transfer-Encoding \"" + std::string(*coding) + "\" together with Content-Length");
  return complete;
}

/// Reads the request line into out; next gets where the header lines start. Returns the
/// result when the line alone decides it (more needed, no request, refused, or a simple
/// request, which has no headers), or nothing when the header lines follow.
std::optional<ParseResult> parseRequestLine(std::string_view in, bool endOfInput, const RequestLimits& limits,
                                            RequestHead& out, std::size_t& next) {
  ParseResult result;
  std::string_view line;
  switch (nextLine(in, 0, endOfInput, limits.maxLineBytes, line, next)) {
    case LineStatus::NeedMore: return result;
    case LineStatus::End: result.status = ParseStatus::NoRequest; return result;
    case LineStatus::TooLong:
      // For the log, as it came; cut within the limit, so the same however the line arrived.
      out.requestLine = line.substr(0, std::min(limits.loggedLineBytes, limits.maxLineBytes));
      return refuse(414, "request line longer than " + std::to_string(limits.maxLineBytes) + " bytes");
    case LineStatus::Got: break;
  }
  if (line.empty()) {
    result.status = ParseStatus::NoRequest;
    return result;
  }
  out.requestLine = line;

  std::string_view words[3];
  std::size_t count = splitWords(line, words, 3);
  if (count >= 1) out.method = words[0];
  if (count == 2) {
    if (words[0] != "GET") return refuse(400, "simple request with method \"" + std::string(words[0]) + "\"");
    out.target = words[1];
    result.status = ParseStatus::Complete;
    result.used = next;
    return result;
  }
  if (count != 3) return refuse(400, "bad request line \"" + std::string(line) + "\"");
  unsigned long major = 0;
  if (!parseVersion(words[2], major)) return refuse(400, "bad request version \"" + std::string(words[2]) + "\"");
  if (major >= 2) return refuse(505, "HTTP version \"" + std::string(words[2]) + "\" not supported");
  out.target = words[1];
  out.version = words[2];
  return std::nullopt;
}

/// Reads the header lines that start at pos, up to the empty line or the end of input.
ParseResult parseHeaderLines(std::string_view in, std::size_t pos, bool endOfInput, const RequestLimits& limits,
                             RequestHead& out) {
  ParseResult result;
  std::string_view line;
  std::size_t next = 0;
  for (std::size_t lines = 0;; pos = next) {
    switch (nextLine(in, pos, endOfInput, limits.maxLineBytes, line, next)) {
      case LineStatus::NeedMore: return result;
      case LineStatus::TooLong:
        return refuse(431, "header line longer than " + std::to_string(limits.maxLineBytes) + " bytes");
      case LineStatus::End:
        result.status = ParseStatus::Complete;
        result.used = in.size();
        return checkFraming(out, std::move(result));
      case LineStatus::Got: break;
    }
    if (line.empty()) {
      result.status = ParseStatus::Complete;
      result.used = next;
      return checkFraming(out, std::move(result));
    }
    if (++lines > limits.maxHeaders)
      return refuse(431, "more than " + std::to_string(limits.maxHeaders) + " header lines");
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // not a field; nothing here reads it
    std::string_view name = line.substr(0, colon);
    // A proxy may read "Content-Length :" as another field than we do.
    if (!name.empty() && isBlank(name.back()))
      return refuse(400, "blank between field name \"" + std::string(trimBlanks(name)) + "\" and its colon");
    out.headers.push_back({trimBlanks(name), trimBlanks(line.substr(colon + 1))});
  }
}

}  // namespace

std::optional<std::string_view> RequestHead::header(std::string_view name) const {
  for (const HttpHeader& h : headers)
    if (equalsIgnoreCase(h.name, name)) return h.value;
  return std::nullopt;
}

ParseResult parseRequestHead(std::string_view in, bool endOfInput, const RequestLimits& limits,
                             RequestHead& out) {
  // Afresh, but the header list keeps its room for the next request.
  out.requestLine = out.method = out.target = out.version = {};
  out.headers.clear();
  std::size_t headersAt = 0;
  if (auto decided = parseRequestLine(in, endOfInput, limits, out, headersAt)) return std::move(*decided);
  return parseHeaderLines(in, headersAt, endOfInput, limits, out);
}

std::optional<std::int64_t> parseContentLength(std::string_view text) {
  std::string_view first;
  bool seen = false;
  bool same = forEachMember(text, [&](std::string_view member) {
    if (!seen) first = member;
    seen = true;
    return member == first;
  });
  if (!same) return std::nullopt;
  text = first;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    int digit = c - '0';
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return negative ? -value : value;
}

}  // namespace net
