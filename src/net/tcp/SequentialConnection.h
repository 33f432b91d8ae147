#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "net/os/Platform.h"
#include "net/tcp/ConnectionHandler.h"
#include "net/tcp/Deadline.h"
#include "net/tcp/Socket.h"
#include "net/tcp/Stream.h"
#include "net/tcp/SequentialTurns.h"

namespace net {

/// The stream of a connection that a sequential server serves while others wait. It waits for
/// its peer as long as no other client waits; once one does, it gives the peer up (throws
/// Stream::GivenUp) when it stalls or takes too long, so the next is served. A peer that has
/// sent nothing yet is no client: it steps aside (throws StepAside) rather than hold one up.
/// Every wait but the first moment's for the first bytes, the one before a give-up too, goes
/// through the server's turns, so the connections that come meanwhile are taken from the
/// listener. Borrows the connected socket and the turns.
class SequentialConnection : public Stream {
 public:
  /// How long a peer may hold the others up, counted from when one came.
  struct Limits {
    int silenceMs = 1000;  ///< the longest a peer may go without a byte moving either way
    int finishMs = 5000;   ///< the longest it may take to send its request and take its response
    int firstBytesMs = 10;  ///< the longest the first bytes are waited for before others are looked at
  };

  /// Thrown while no byte has moved either way, when the peer ends or resets, or a client
  /// waits: the server puts the connection back among the waiting ones, where a silent one is
  /// held and one that ended is dropped, without a word. No std::exception, so that no
  /// handler's catch of failures takes it.
  struct StepAside {};

  SequentialConnection(Socket& socket, SequentialTurns& turns, const Peer& peer);
  SequentialConnection(Socket& socket, SequentialTurns& turns, const Peer& peer, const Limits& limits);

  std::size_t receive(char* data, std::size_t size) override;
  void sendAll(std::string_view data) override;
  void sendAll(const std::string_view* pieces, std::size_t count) override;
  void sendLast(const std::string_view* pieces, std::size_t count) override;
  void setNoDelay() override { socket_.setNoDelay(); }
  void shutdownSend() override;
  std::optional<std::size_t> receiveWithin(char* data, std::size_t size, int timeoutMs) override;

 private:
  /// Receives what has come; the first time, waits a moment for it on this socket alone.
  long receiveOnce(char* data, std::size_t size);
  void send(const std::string_view* pieces, std::size_t count, bool last);
  /// Waits until the socket is ready, or gives the peer up.
  void wait(bool forSend);
  [[noreturn]] void giveUp(const std::string& why);
  void throwIfGivenUp() const;
  void moved();

  Socket& socket_;
  SequentialTurns& turns_;
  const Peer& peer_;
  const Limits limits_;
  bool moved_ = false;       // a byte moved either way
  bool firstWaited_ = false;  // the first bytes were waited for
  bool othersWait_ = false;  // a client was seen waiting
  Clock::time_point lastMoved_;  // with othersWait_: when a byte last moved, or the waiter came
  Clock::time_point finishBy_;
  std::string givenUp_;  // the console line, once given up
};

}  // namespace net
