#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

#include "net/os/NetError.h"
#include "net/tcp/Stream.h"
#include "PeerErrors.h"  // tests/support/linux or windows

namespace testing_support {

/// A scripted peer: hands out the queued input chunks one receive at a time (end of stream
/// after the last), records what is sent, and can fail the Nth receive or send. Each chunk is
/// one arrival: a batched receive takes only from the chunk at the front, as if the next one
/// had not come yet.
class MemoryStream : public net::Stream {
 public:
  explicit MemoryStream(std::deque<std::string> chunks = {}) : chunks_(std::move(chunks)) {}

  std::size_t receive(char* data, std::size_t size) override {
    if (++receives_ == failReceiveAt) throw net::NetError("recv", kPeerReset);
    return take(data, size);
  }

  std::size_t receiveBatch(char* data, std::size_t size, std::size_t count, std::size_t* lengths) override {
    if (++receives_ == failReceiveAt) throw net::NetError("recv", kPeerReset);
    ++batches;
    const std::size_t arrived = chunks_.size();
    std::size_t made = 0;
    while (made < count) {
      lengths[made] = take(data + made * size, size);
      ++made;
      // The front chunk is used up and another is queued: that one has not come yet. After
      // the last chunk the end of stream has come, and the remaining receives return 0.
      if (chunks_.size() < arrived && !chunks_.empty()) break;
    }
    return made;
  }

  void sendAll(std::string_view data) override {
    if (++sends_ == failSendAt) throw net::NetError("send", kPeerGone);
    sent += data;
  }

  void sendAll(const std::string_view* pieces, std::size_t count) override {
    if (++sends_ == failSendAt) throw net::NetError("send", kPeerGone);
    ++gatheredSends;
    for (std::size_t i = 0; i < count; ++i) sent += pieces[i];
  }

  void sendLast(const std::string_view* pieces, std::size_t count) override {
    ++lastSends;
    sendAll(pieces, count);
  }

  void setNoDelay() override { noDelay = true; }
  void shutdownSend() override { ++sendShutdowns; }
  std::optional<std::size_t> receiveWithin(char* data, std::size_t size, int) override {
    ++timedReceives;
    return receive(data, size);
  }

  std::string sent;
  int failReceiveAt = 0;  ///< 1-based; 0 never
  int failSendAt = 0;
  int sends() const { return sends_; }
  std::size_t largestReceive = 0;  ///< the most bytes any one receive took
  int batches = 0;                 ///< calls of receiveBatch
  int gatheredSends = 0;           ///< calls of the many-piece sendAll
  int lastSends = 0;               ///< calls of sendLast (each one's sendAll counts too)
  bool noDelay = false;
  int sendShutdowns = 0;  ///< calls of shutdownSend
  int timedReceives = 0;  ///< calls of receiveWithin

 private:
  std::size_t take(char* data, std::size_t size) {
    if (chunks_.empty()) return 0;
    std::string& front = chunks_.front();
    std::size_t n = std::min(size, front.size());
    std::memcpy(data, front.data(), n);
    front.erase(0, n);
    if (front.empty()) chunks_.pop_front();
    largestReceive = std::max(largestReceive, n);
    return n;
  }

  std::deque<std::string> chunks_;
  int receives_ = 0;
  int sends_ = 0;
};

}  // namespace testing_support
