#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace net {

/// A request body as its bytes come, kept in blocks that grow with it: each as large as the
/// body so far, from kMinBlock (a few receives) up to kMaxBlock, then that size. Its memory
/// follows the bytes that came, not the length declared, and no byte is moved once written: a
/// buffer that grew whole would copy the body and hold it twice, and a 32-bit address space may
/// have no free range the size of a large body.
class RequestBody {
 public:
  static constexpr std::size_t kMinBlock = 64 * 1024;
  static constexpr std::size_t kMaxBlock = 1024 * 1024;

  /// Room for at least size more bytes after the body's end: the rest of the last block, or a
  /// new one. Valid until the next call of room, append or clear.
  char* room(std::size_t size);
  /// The first size bytes of the room are body now.
  void grow(std::size_t size);
  void append(std::string_view bytes);
  /// Lets the memory go; the body is empty.
  void clear();

  std::size_t size() const { return size_; }
  /// The bytes in order, one piece per block, none empty.
  std::vector<std::string_view> pieces() const;

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
    std::size_t size = 0;
  };

  std::vector<Block> blocks_;
  std::size_t size_ = 0;
};

}  // namespace net
