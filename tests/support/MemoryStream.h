#pragma once

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>

#include "net/NetError.h"
#include "net/Stream.h"

namespace testing_support {

/// A scripted peer: hands out the queued input chunks one receive at a time (end of stream
/// after the last), records what is sent, and can fail the Nth receive or send.
class MemoryStream : public net::Stream {
 public:
  explicit MemoryStream(std::deque<std::string> chunks = {}) : chunks_(std::move(chunks)) {}

  std::size_t receive(char* data, std::size_t size) override {
    if (++receives_ == failReceiveAt) throw net::NetError("recv", ECONNRESET);
    if (chunks_.empty()) return 0;
    std::string& front = chunks_.front();
    std::size_t n = std::min(size, front.size());
    std::memcpy(data, front.data(), n);
    front.erase(0, n);
    if (front.empty()) chunks_.pop_front();
    return n;
  }

  void sendAll(std::string_view data) override {
    if (++sends_ == failSendAt) throw net::NetError("send", EPIPE);
    sent += data;
  }

  std::string sent;
  int failReceiveAt = 0;  ///< 1-based; 0 never
  int failSendAt = 0;
  int sends() const { return sends_; }

 private:
  std::deque<std::string> chunks_;
  int receives_ = 0;
  int sends_ = 0;
};

}  // namespace testing_support
