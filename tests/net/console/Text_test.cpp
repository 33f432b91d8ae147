/*
 * Pins down the text helpers byte by byte: Latin-1 to UTF-8 conversion, strict UTF-8 checking, and
 * escaping of control characters and HTML. One table of byte strings drives two tests, which hand
 * each row to the UTF-8 check first as one string, then cut into pieces, and expect the same
 * verdict and fault offset both ways.
 */
#include "net/console/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(Text, Latin1ToUtf8) {
  EXPECT_EQ(net::latin1ToUtf8("/a b"), "/a b");
  EXPECT_EQ(net::latin1ToUtf8("\xE4"), "\xC3\xA4");
  // The length is passed because the text starts with a NUL, which would end a plain literal at
  // once. 00 and 7F stay one byte, 80 and FF become two, so 4 bytes grow to 6.
  EXPECT_EQ(net::latin1ToUtf8(std::string("\x00\x7F\x80\xFF", 4)), std::string("\x00\x7F\xC2\x80\xC3\xBF", 6));
}

struct Utf8Case {
  const char* label;
  std::string bytes;
  bool valid;
  // Start of the first faulty sequence, not the byte that breaks it: in "bad third byte" the A at
  // offset 3 is wrong, but the sequence began at 1. Compared only when valid is false.
  std::size_t badOffset;
};
const Utf8Case kUtf8Cases[] = {
    {"ascii", "hello", true, 0},
    {"empty", "", true, 0},
    {"chinese", "\xE4\xBD\xA0\xE5\xA5\xBD", true, 0},
    {"four bytes", "\xF0\x9F\x98\x80", true, 0},
    {"two, three and four bytes", "a\xC3\xA4\xE4\xBD\xA0\xF0\x9F\x98\x80z", true, 0},
    {"largest code point", "\xF4\x8F\xBF\xBF", true, 0},
    {"lone continuation", "a\x80", false, 1},
    {"lone continuation after a whole one", "\xC3\xA4\x80", false, 2},
    {"cut off", "ab\xE4\xBD", false, 2},
    {"cut off at the end", "ab\xF0\x9F\x98", false, 2},
    {"overlong two", "\xC0\xAF", false, 0},
    {"overlong three", "\xE0\x80\xAF", false, 0},
    {"overlong three after a whole one", "\xE4\xBD\xA0\xE0\x80\xAF", false, 3},
    {"overlong four", "\xF0\x80\x80\xAF", false, 0},
    {"surrogate", "\xED\xA0\x80", false, 0},
    {"surrogate after ascii", "xy\xED\xA0\x80", false, 2},
    {"past U+10FFFF", "\xF4\x90\x80\x80", false, 0},
    {"past U+10FFFF after ascii", "x\xF4\x90\x80\x80", false, 1},
    {"F5", "\xF5\x80\x80\x80", false, 0},
    {"bad lead", "abcd\xFF", false, 4},
    {"bad second byte", "abc\xE4" "A\xA0", false, 3},
    {"bad third byte", "x\xE4\xBD" "A", false, 1},
    {"bad last byte of four", "ab\xF0\x9F\x98" "A", false, 2},
    {"second fault not the one named", "\xE4\xBD\xA0\xC3\xFFz\x80", false, 3},
    {"latin-1", "caf\xE9", false, 3},
};

TEST(Text, Utf8IsCheckedStrictly) {
  for (const Utf8Case& c : kUtf8Cases) {
    std::size_t bad = 0;
    EXPECT_EQ(net::isValidUtf8(c.bytes, bad), c.valid) << c.label;
    if (!c.valid) {
      EXPECT_EQ(bad, c.badOffset) << c.label;
    }
  }
}

// Every cut of the bytes into three pieces (empty ones too) and into single bytes: a
// sequence that straddles pieces is judged as whole, and a fault is named by its offset in all.
TEST(Text, Utf8InPiecesIsCheckedAsTheBytesJoined) {
  for (const Utf8Case& c : kUtf8Cases) {
    SCOPED_TRACE(c.label);
    const std::string_view bytes = c.bytes;
    std::vector<std::vector<std::string_view>> cuts;
    // j starts at i, so the middle piece may be empty: two bytes give six cuts, with sizes from 0
    // 0 2 to 2 0 0.
    for (std::size_t i = 0; i <= bytes.size(); ++i)
      for (std::size_t j = i; j <= bytes.size(); ++j)
        cuts.push_back({bytes.substr(0, i), bytes.substr(i, j - i), bytes.substr(j)});
    std::vector<std::string_view> single;
    for (std::size_t i = 0; i < bytes.size(); ++i) single.push_back(bytes.substr(i, 1));
    cuts.push_back(single);
    for (const auto& pieces : cuts) {
      std::string shown;
      for (std::string_view piece : pieces) shown += std::to_string(piece.size()) + " ";
      // No row has this offset, so a fault found but not written to bad fails below.
      std::size_t bad = 12345;
      EXPECT_EQ(net::isValidUtf8(pieces, bad), c.valid) << "pieces of " << shown;
      if (!c.valid) {
        EXPECT_EQ(bad, c.badOffset) << "pieces of " << shown;
      }
    }
  }
  std::size_t bad = 0;
  EXPECT_TRUE(net::isValidUtf8(std::vector<std::string_view>(), bad));
}

TEST(Text, EscapeControlsKeepsTextAndEscapesControls) {
  EXPECT_EQ(net::escapeControls("GET /\xE4\xBD\xA0 \xC3\xA4"), "GET /\xE4\xBD\xA0 \xC3\xA4");
  EXPECT_EQ(net::escapeControls("a\x1b[2Jb\r\nc\x7f"), "a\\x1b[2Jb\\x0d\\x0ac\\x7f");
  EXPECT_EQ(net::escapeControls(std::string("\x00", 1)), "\\x00");
  // C1 controls that a Latin-1 reading produces: U+009B is a one-character CSI.
  EXPECT_EQ(net::escapeControls(net::latin1ToUtf8("\x9B" "31m\x85")), "\\x9b31m\\x85");
  // C2 also leads the C1 controls, so the second byte has to decide: C2 9B is escaped, C2 A0 kept.
  EXPECT_EQ(net::escapeControls("\xC2\xA0"), "\xC2\xA0");  // no-break space is text
}

// An ampersand brought in by one replacement must not be escaped again by another.
TEST(Text, EscapeHtml) {
  EXPECT_EQ(net::escapeHtml("<script>alert('x')</script> & \"q\""),
            "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;");
}

}  // namespace
