/*
 * Steps past sent bytes: of pieces sized 3 and 5, sending 4 leaves 4 bytes in rest_.
 */
#include "net/tcp/UnsentPieces.h"

namespace net {

void UnsentPieces::advance(std::size_t sent) {
  if (!rest_.empty()) {
    rest_.remove_prefix(sent);
    return;
  }
  for (; count_ > 0 && sent >= pieces_->size(); ++pieces_, --count_) sent -= pieces_->size();
  if (sent > 0) {
    rest_ = pieces_->substr(sent);
    ++pieces_;
    --count_;
  }
}

}  // namespace net
