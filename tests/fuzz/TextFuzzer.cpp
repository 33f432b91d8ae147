// libFuzzer target: the text helpers (ISO-8859-1 to UTF-8, control and HTML escaping) and
// the target split, each checked against properties. The input is the text itself.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/Properties.h"
#include "http_echo/EchoText.h"
#include "net/console/Text.h"

namespace {

bool validUtf8(std::string_view s) {
  std::size_t bad = 0;
  return net::isValidUtf8(s, bad);
}

// Checks the conversion, then escapes both the raw bytes and the converted text. The raw bytes may
// be malformed UTF-8, but the converted text has just been proved valid, so the check that
// escaping keeps UTF-8 valid runs for every input.
void checkText(std::string_view bytes) {
  std::string utf8 = net::latin1ToUtf8(bytes);
  std::size_t high = 0;
  // The loop variable is unsigned because a signed char would never compare as 0x80 or more. For
  // "a\xE4" high is 1, so three bytes are expected.
  for (unsigned char c : bytes) high += c >= 0x80;
  fuzz::check(utf8.size() == bytes.size() + high && validUtf8(utf8), "ISO-8859-1 becomes valid UTF-8, two bytes per high byte");

  for (std::string_view in : {bytes, std::string_view(utf8)}) {
    std::string out = net::escapeControls(in);
    for (std::size_t i = 0; i < out.size(); ++i) {
      auto c = static_cast<unsigned char>(out[i]);
      fuzz::check(c >= 0x20 && c != 0x7F, "escaped text has no C0 control or DEL");
      // In UTF-8 the C1 controls are C2 80 to C2 9F. C2 A0 and up are printable characters and may
      // stay.
      if (c == 0xC2 && i + 1 < out.size()) {
        auto next = static_cast<unsigned char>(out[i + 1]);
        fuzz::check(next < 0x80 || next > 0x9F, "escaped text has no C1 control");
      }
    }
    if (validUtf8(in)) fuzz::check(validUtf8(out), "escaping keeps UTF-8 valid");
    if (in.find('\\') == std::string_view::npos) {
      // Without backslashes in the input, every \xNN came from escaping: undo it.
      std::string back;
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\\') {
          fuzz::check(i + 4 <= out.size() && out[i + 1] == 'x', "an escape is whole");
          unsigned code = std::stoul(out.substr(i + 2, 2), nullptr, 16);
          // One escape stands for both bytes of a C1 control: \x85 goes back to C2 85. A lone 0x85
          // must therefore pass through unescaped, or the undo would add a byte.
          if (code >= 0x80) back += '\xC2';
          back += static_cast<char>(code);
          // With the loop's own step this skips the four characters of \xNN.
          i += 3;
        } else {
          back += out[i];
        }
      }
      fuzz::check(back == in, "escaping can be undone");
    }

    std::string html = net::escapeHtml(in);
    // The ampersand is not in the set, since the escapes themselves begin with it.
    fuzz::check(html.find_first_of("<>\"'") == std::string::npos, "HTML-escaped text has no markup characters");
  }
}

void checkSplit(std::string_view target) {
  auto split = http_echo::splitTarget(target);
  fuzz::check(fuzz::inside(split.path, target), "the path lies inside the target");
  if (split.query) {
    fuzz::check(fuzz::inside(*split.query, target), "the query lies inside the target");
    // Together with the rejoining below, this leaves one possible split: "/a?b?c" must give "/a?b"
    // and "c".
    fuzz::check(split.query->find('?') == std::string_view::npos, "the split is at the last question mark");
    fuzz::check(std::string(split.path) + "?" + std::string(*split.query) == target, "path ? query is the target");
  } else {
    fuzz::check(split.path == target && target.find('?') == std::string_view::npos, "no question mark, no query");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkText(in);
  checkSplit(in);
  return 0;
}
