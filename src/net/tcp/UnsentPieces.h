#pragma once

#include <cstddef>
#include <string_view>

namespace net {

/// What is left to send of pieces that leave in order, one send call after another, as each
/// call takes some of their bytes. The pieces themselves are not changed.
class UnsentPieces {
 public:
  UnsentPieces(const std::string_view* pieces, std::size_t count) : pieces_(pieces), count_(count) {}

  bool empty() const { return count_ == 0 && rest_.empty(); }
  /// The pieces for the next send: the rest of a piece that went in part goes alone.
  const std::string_view* pieces() const { return rest_.empty() ? pieces_ : &rest_; }
  std::size_t count() const { return rest_.empty() ? count_ : 1; }
  /// Takes off the bytes the last send took.
  void advance(std::size_t sent);

 private:
  const std::string_view* pieces_;
  std::size_t count_;
  std::string_view rest_;  // the unsent end of a piece that went in part
};

}  // namespace net
