// libFuzzer target: the Content-Length reading and the UTF-8 check, each against a plain
// second formulation. The input is the text itself.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "fuzz/Properties.h"
#include "net/http/HttpRequestParser.h"
#include "net/console/Text.h"

namespace {

/// A second formulation of Content-Length: a list of one value repeated, each a sign and
/// digits, saturating at the int64 range.
std::optional<std::int64_t> referenceContentLength(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  auto trimmed = [&](std::string_view t) {
    while (!t.empty() && blank(t.front())) t.remove_prefix(1);
    while (!t.empty() && blank(t.back())) t.remove_suffix(1);
    return t;
  };
  std::string_view t = trimmed(text.substr(0, text.find(',')));
  for (std::size_t at = text.find(','); at != std::string_view::npos; at = text.find(',', at + 1))
    if (trimmed(text.substr(at + 1, text.find(',', at + 1) - at - 1)) != t) return std::nullopt;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  fuzz::check(net::parseContentLength(in) == referenceContentLength(in), "Content-Length agrees with a plain reading");
  std::size_t bad = 0;
  bool valid = net::isValidUtf8(in, bad);
  std::size_t expected = referenceUtf8Fault(in);
  fuzz::check(valid == (expected == std::string_view::npos), "UTF-8 validity agrees with a plain decoder");
  if (!valid) {
    fuzz::check(bad == expected, "the first fault is found where a plain decoder finds it");
    std::size_t again = 0;
    fuzz::check(net::isValidUtf8(in.substr(0, bad), again), "the bytes before the first fault are valid");
  }
  return 0;
}
