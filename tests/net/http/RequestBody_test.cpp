#include "net/http/RequestBody.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

using net::RequestBody;

std::string joined(const RequestBody& body) {
  std::string all;
  for (std::string_view piece : body.pieces()) all += piece;
  return all;
}

/// Bytes that differ from place to place, so that a piece out of order or moved shows.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

// Receives of every length, full and short, and appends of more than a block: the bytes come
// back whole and in order, no piece is empty or larger than a block, and a room once written
// is never moved.
TEST(RequestBody, KeepsTheBytesInOrderWhateverTheReceivesTook) {
  const std::string bytes = pattern(3 * RequestBody::kMaxBlock + 12345);
  const struct {
    const char* label;
    std::size_t room;
    std::size_t taken;  ///< of each room; 0: append instead
  } cases[] = {
      {"full receives", 16 * 1024, 16 * 1024},
      {"short receives", 16 * 1024, 1000},
      {"one byte each", 16 * 1024, 1},
      {"rooms larger than a block", RequestBody::kMaxBlock + 1, RequestBody::kMaxBlock + 1},
      {"appends of a block and more", RequestBody::kMaxBlock + 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RequestBody body;
    std::string_view rest = bytes;
    std::vector<const char*> written;  // where each receive put its bytes
    while (!rest.empty()) {
      const std::size_t n = std::min(rest.size(), c.taken == 0 ? c.room : c.taken);
      if (c.taken == 0) {
        body.append(rest.substr(0, n));
      } else {
        char* room = body.room(c.room);
        std::memcpy(room, rest.data(), n);
        body.grow(n);
        written.push_back(room);
      }
      rest.remove_prefix(n);
    }
    ASSERT_EQ(body.size(), bytes.size());
    EXPECT_TRUE(joined(body) == bytes);
    for (std::string_view piece : body.pieces()) {
      EXPECT_FALSE(piece.empty());
      EXPECT_LE(piece.size(), std::max(c.room, RequestBody::kMaxBlock));
    }
    for (std::size_t i = 0, at = 0; i < written.size(); ++i, at += std::min(c.taken, bytes.size() - at))
      ASSERT_EQ(std::memcmp(written[i], bytes.data() + at, std::min(c.taken, bytes.size() - at)), 0) << "receive " << i;
  }
}

TEST(RequestBody, StartsEmptyAndIsEmptyAgainOnceCleared) {
  RequestBody body;
  EXPECT_EQ(body.size(), 0u);
  EXPECT_TRUE(body.pieces().empty());
  body.room(16);
  body.grow(0);  // a receive that took nothing leaves no piece
  EXPECT_TRUE(body.pieces().empty());
  body.append("abc");
  body.clear();
  EXPECT_EQ(body.size(), 0u);
  EXPECT_TRUE(body.pieces().empty());
  body.append("de");
  EXPECT_EQ(joined(body), "de");
}

}  // namespace
