#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "net/tcp/ConnectionHandler.h"
#include "net/os/Platform.h"
#include "net/tcp/Socket.h"
#include "net/tcp/Stream.h"

namespace net {

/// The stream of a connection that a sequential server serves while others wait in its listen
/// queue. It waits for its peer as long as no other client waits; once one does, it gives the
/// peer up (throws Stream::GivenUp) when it stalls or takes too long, so the next is served.
/// Borrows the connected socket and the listening one.
class SequentialConnection : public Stream {
 public:
  // Once another client waits: the longest a peer may go without a byte moving either way...
  static constexpr int kSilenceMs = 1000;
  // ...and the longest it may take to finish sending its request and taking its response.
  static constexpr int kFinishMs = 5000;
  // After the response, what is still read and dropped before closing.
  static constexpr int kDrainMs = 2000;
  static constexpr std::size_t kDrainBytes = 8u << 20;

  SequentialConnection(Socket& socket, platform::socket_t listener, const Peer& peer);

  std::size_t receive(char* data, std::size_t size) override;
  void sendAll(std::string_view data) override;
  void sendAll(const std::string_view* pieces, std::size_t count) override;
  void setNoDelay() override { socket_.setNoDelay(); }
  void drainAfterResponse() override;

 private:
  using Clock = std::chrono::steady_clock;

  /// Waits until the socket is ready, or gives the peer up.
  void wait(bool forSend);
  [[noreturn]] void giveUp(const std::string& why);
  void moved();

  Socket& socket_;
  const platform::socket_t listener_;
  const Peer& peer_;
  bool othersWait_ = false;  // a client was seen waiting to be accepted
  Clock::time_point lastMoved_;  // with othersWait_: when a byte last moved, or the waiter came
  Clock::time_point finishBy_;
  std::string givenUp_;  // the console line, once given up
};

}  // namespace net
