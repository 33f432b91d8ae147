#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/os/Platform.h"
#include "net/tcp/ConnectionHandler.h"
#include "net/tcp/Socket.h"

namespace net {

/// The connections a sequential server has taken from its listen queue but not served yet.
/// Taken at once, they leave the short listen queue free, and the server can tell a client
/// from a connection that says nothing: one that has sent a byte is a client and waits its
/// turn, in the order they came; one that ends or resets without a byte (a health check, a
/// port scan, a browser dropping its spare connection) is closed and forgotten; one that is
/// open and silent (a browser's spare connection) is held, holds nobody up, and becomes a
/// client once it speaks. Borrows the listening socket.
class WaitingConnections {
 public:
  /// Takes a connection as platform::acceptConnection does.
  using Acceptor = std::function<platform::socket_t(platform::socket_t, std::string&, std::uint16_t&)>;

  /// Held at most (one more only when a client put back finds every place taken by clients);
  /// when a silent one must make room for a newer connection, the oldest goes.
  static constexpr std::size_t kMaxHeld = 32;

  WaitingConnections(platform::socket_t listener, Acceptor accept);

  /// Takes a connection accepted from the listener.
  void add(Socket connection, Peer peer) { hold(std::move(connection), std::move(peer), false); }
  /// Takes back a connection that was being served before it spoke: it came before every one
  /// held, so it is the oldest of them.
  void putBack(Socket connection, Peer peer) { hold(std::move(connection), std::move(peer), true); }
  /// Whether a client waits.
  bool clientWaits() const { return clients_ > 0; }
  bool empty() const { return held_.empty(); }
  /// Moves the client that came first out; false when none waits.
  bool takeClient(Socket& socket, Peer& peer);

  /// For the accept loop, when connections are held: waits until one of them speaks or ends,
  /// or the listener has a connection. True for the latter: an accept returns at once. Throws
  /// NetError when the wait fails.
  bool waitForListener();
  /// For the connection being served: waits until s can receive (forSend: send) or timeoutMs
  /// pass (negative: no limit), meanwhile accepting what the listener has. True when s can.
  /// Throws NetError when the wait fails.
  bool waitWith(platform::socket_t s, bool forSend, int timeoutMs);

 private:
  struct Held {
    Socket socket;
    Peer peer;
    bool spoke;
  };
  /// One wait on s (unless invalid), the silent connections and the listener (when watched);
  /// looks at each silent one that stirred. -1 on failure, else whether s (bit 1) and the
  /// listener (bit 2) are ready.
  int waitOnce(platform::socket_t s, bool forSend, int timeoutMs);
  /// Holds the connection, last or (oldest) first, unless it ended without a byte.
  void hold(Socket connection, Peer peer, bool oldest);
  /// Whether a new connection can be taken: there is room, or a silent one to give up.
  bool roomForOne() const { return held_.size() < kMaxHeld || clients_ < held_.size(); }
  void dropOldestSilent();
  static void reportGivenUp(const Peer& peer);

  const platform::socket_t listener_;
  const Acceptor accept_;
  std::vector<Held> held_;    // in the order they came
  std::size_t clients_ = 0;   // held ones that spoke
  bool acceptFailed_ = false; // an accept during a connection failed: the accept loop reports it
};

}  // namespace net
