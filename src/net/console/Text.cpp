#include "net/console/Text.h"

#include <algorithm>
#include <cstring>

namespace net {

std::string latin1ToUtf8(std::string_view bytes) {
  // ASCII, the usual case, is the same in both.
  bool ascii = true;
  for (unsigned char c : bytes) ascii &= c < 0x80;
  if (ascii) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // The lead byte carries the top two bits and the next byte the low six: 0xE9 becomes 0xC3
      // 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool isValidUtf8(std::string_view bytes, std::size_t& badOffset) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
      // Continuation bytes 0x80 to 0xBF, then 0xC0, 0xC1 and 0xF5 upwards, cannot begin a
      // character.
      badOffset = i;
      return false;
    }
    // The length test comes first, so p[i + 1] is read only when the whole sequence lies within
    // the input.
    if (i + len > n || p[i + 1] < lo || p[i + 1] > hi) {
      badOffset = i;
      return false;
    }
    for (std::size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) {
        badOffset = i;
        return false;
      }
    }
    i += len;
  }
  return true;
}

namespace {
/// The length of the sequence a byte starts; 0 when it starts none.
std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}
}  // namespace

bool isValidUtf8(const std::vector<std::string_view>& pieces, std::size_t& badOffset) {
  char straddling[4];  // a sequence cut by a piece's end, put together with the next bytes
  std::size_t held = 0, length = 0, start = 0;  // start: its offset
  std::size_t at = 0;                           // the offset of the piece's first byte
  for (std::string_view piece : pieces) {
    if (held > 0) {
      const std::size_t take = std::min(length - held, piece.size());
      if (take > 0) std::memcpy(straddling + held, piece.data(), take);
      held += take;
      piece.remove_prefix(take);
      at += take;
      if (held < length) continue;
      std::size_t bad = 0;
      if (!isValidUtf8(std::string_view(straddling, held), bad)) {
        badOffset = start;
        return false;
      }
      held = 0;
    }
    std::size_t bad = 0;
    if (!isValidUtf8(piece, bad)) {
      const std::size_t n = sequenceLength(static_cast<unsigned char>(piece[bad]));
      if (n == 0 || bad + n <= piece.size()) {
        badOffset = at + bad;
        return false;
      }
      // Cut off by the piece's end, which it runs to: checked once its other bytes are here.
      held = piece.size() - bad;
      length = n;
      start = at + bad;
      std::memcpy(straddling, piece.data() + bad, held);
    }
    at += piece.size();
  }
  if (held > 0) {  // cut off by the end of the bytes
    badOffset = start;
    return false;
  }
  return true;
}

std::string escapeControls(std::string_view utf8) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    unsigned code = 0x100;  // none
    if (c < 0x20 || c == 0x7F) {
      code = c;
    } else if (c == 0xC2 && i + 1 < utf8.size()) {
      auto next = static_cast<unsigned char>(utf8[i + 1]);
      // Such a byte is a control only after 0xC2: C2 85 becomes \x85, while C3 85 is a letter and
      // passes unchanged.
      if (next >= 0x80 && next <= 0x9F) {
        code = next;
        ++i;
      }
    }
    if (code == 0x100) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[code >> 4];
      out += kHex[code & 0xF];
    }
  }
  return out;
}

std::string escapeHtml(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (char c : utf8) {
    switch (c) {
      // Only input bytes are examined, so the ampersands added here are not escaped again.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace net
