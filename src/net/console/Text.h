#pragma once
// Pure text helpers shared by the layers: encodings, escaping, joining.

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace net {

/// Appends the pieces in one step: out grows once, then each piece is copied. Inline, so that
/// the copies of constant pieces become plain moves; a request's head is some forty pieces.
inline void appendAll(std::string& out, std::initializer_list<std::string_view> pieces) {
  std::size_t at = out.size(), size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  out.resize(at + size);
  char* to = out.data() + at;
  for (std::string_view piece : pieces) {
    if (!piece.empty()) std::memcpy(to, piece.data(), piece.size());
    to += piece.size();
  }
}

/// Each byte read as the ISO-8859-1 character of the same code, in UTF-8.
std::string latin1ToUtf8(std::string_view bytes);

/// True when bytes are well-formed UTF-8: no overlong forms, surrogates, code points past
/// U+10FFFF or cut-off sequences. On false, badOffset is where the first fault starts.
bool isValidUtf8(std::string_view bytes, std::size_t& badOffset);
/// The same for bytes given in pieces that follow one another, without joining them: a
/// sequence may straddle pieces, and badOffset counts from the first piece's start.
bool isValidUtf8(const std::vector<std::string_view>& pieces, std::size_t& badOffset);

/// UTF-8 text safe for a terminal: C0 controls, DEL and U+0080..U+009F become \xNN.
std::string escapeControls(std::string_view utf8);

/// Text safe inside HTML element content and attribute values.
std::string escapeHtml(std::string_view utf8);

}  // namespace net
