#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace testing_support {

/// Bytes without a period, the same for a seed on every system: a piece of any size that is
/// sent out of order, twice or not at all shows, wherever the buffers cut the bytes.
inline std::string randomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 next(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(next() >> 24);
  return bytes;
}

/// The same, as lowercase letters: for text that must read as UTF-8.
inline std::string randomLetters(std::size_t size, std::uint32_t seed) {
  std::mt19937 next(seed);
  std::string letters(size, '\0');
  for (char& c : letters) c = static_cast<char>('a' + next() % 26);
  return letters;
}

}  // namespace testing_support
