#include "net/http/RequestBody.h"

#include <algorithm>
#include <cstring>

namespace net {

char* RequestBody::room(std::size_t size) {
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().size < size) {
    // As large as the body so far: the blocks stay few, and the room not yet used stays small
    // against what came. The rest of the last block, too short for the room, is left unused.
    Block block;
    block.capacity = std::max(size, std::clamp(size_, kMinBlock, kMaxBlock));
    block.data.reset(new char[block.capacity]);  // not cleared: pages are taken as bytes come
    blocks_.push_back(std::move(block));
  }
  Block& last = blocks_.back();
  return last.data.get() + last.size;
}

void RequestBody::grow(std::size_t size) {
  if (size == 0) return;
  blocks_.back().size += size;
  size_ += size;
}

void RequestBody::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t free = blocks_.empty() ? 0 : blocks_.back().capacity - blocks_.back().size;
    const std::size_t n = free > 0 ? std::min(free, bytes.size()) : bytes.size();
    std::memcpy(room(n), bytes.data(), n);
    grow(n);
    bytes.remove_prefix(n);
  }
}

void RequestBody::clear() {
  blocks_ = std::vector<Block>();
  size_ = 0;
}

std::vector<std::string_view> RequestBody::pieces() const {
  std::vector<std::string_view> pieces;
  pieces.reserve(blocks_.size());
  for (const Block& block : blocks_)
    if (block.size > 0) pieces.emplace_back(block.data.get(), block.size);
  return pieces;
}

}  // namespace net
