#pragma once
// Verifiable bytes: every 8-byte word of a stream is a hash of (stream, word index), so a
// lost, repeated or reordered byte anywhere shows up as a mismatch.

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
