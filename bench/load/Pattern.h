#pragma once
// Verifiable bytes: every 8-byte word of a stream is a hash of (stream, word index), so a
// lost, repeated or reordered byte anywhere shows up as a mismatch.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace load {

inline std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

/// The bytes [offset, offset + size) of stream number `stream`.
inline void patternBytes(std::uint64_t stream, std::uint64_t offset, char* out, std::size_t size) {
  const std::uint64_t salt = mix(stream);
  while (size > 0) {
    std::uint64_t word = mix(salt ^ (offset / 8));
    std::size_t skip = static_cast<std::size_t>(offset % 8);
    std::size_t n = 8 - skip < size ? 8 - skip : size;
    std::memcpy(out, reinterpret_cast<const char*>(&word) + skip, n);
    out += n;
    offset += n;
    size -= n;
  }
}

}  // namespace load

namespace load {

/// The same kind of check for a long stream at a fraction of the cost: word i of the stream is
/// table[i mod N] ^ (i div N) * K, the table a hash of (stream, j). Within a table's length
/// the words are the hash's; a shift by a whole table changes the second term, so a lost,
/// repeated or reordered piece still shows.
class StreamPattern {
 public:
  explicit StreamPattern(std::uint64_t stream) {
    const std::uint64_t salt = mix(stream);
    for (std::size_t j = 0; j < kWords; ++j) table_[j] = mix(salt ^ j);
  }

  /// The bytes [offset, offset + size) of the stream.
  void bytes(std::uint64_t offset, char* out, std::size_t size) const {
    while (size > 0 && offset % 8 != 0) partialWord(offset, out, size);
    while (size >= 8) {
      const std::uint64_t w = offset / 8;
      const std::size_t j = static_cast<std::size_t>(w % kWords);
      const std::uint64_t key = (w / kWords) * kKey;
      const std::size_t n = std::min(kWords - j, size / 8);
      for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t v = table_[j + k] ^ key;
        std::memcpy(out + 8 * k, &v, 8);
      }
      out += 8 * n;
      offset += 8 * n;
      size -= 8 * n;
    }
    while (size > 0) partialWord(offset, out, size);
  }

 private:
  static constexpr std::size_t kWords = 8192;  // 64 KiB: stays in the cache
  static constexpr std::uint64_t kKey = 0x9E3779B97F4A7C15ull;

  std::uint64_t word(std::uint64_t w) const { return table_[w % kWords] ^ (w / kWords) * kKey; }

  /// The bytes of one word from offset on, as many as fit in size.
  void partialWord(std::uint64_t& offset, char*& out, std::size_t& size) const {
    const std::uint64_t v = word(offset / 8);
    const std::size_t skip = static_cast<std::size_t>(offset % 8);
    const std::size_t n = std::min<std::size_t>(8 - skip, size);
    std::memcpy(out, reinterpret_cast<const char*>(&v) + skip, n);
    out += n;
    offset += n;
    size -= n;
  }

  std::uint64_t table_[kWords];
};

}  // namespace load
