#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/os/Platform.h"
#include "net/tcp/AcceptFailures.h"
#include "net/tcp/ConnectionHandler.h"
#include "net/tcp/Deadline.h"
#include "net/tcp/Socket.h"

namespace net {

/// The whole state of a sequential server: its listener (borrowed), the connection being
/// served, and the ones taken from the listen queue but not served yet. Taken at once, they
/// leave the short listen queue free, and the server can tell a client from a connection that
/// says nothing: one that has sent a byte is a client and waits its turn, in the order they
/// came; one that ends or resets without a byte (a health check, a port scan, a browser
/// dropping its spare connection) is closed and forgotten; one that is open and silent (a
/// browser's spare connection) is held, holds nobody up, and becomes a client once it speaks.
///
/// Turn (who is served):
///   Idle    -> Serving  next(): the first client held, or, with none held, one accepted
///   Serving -> Idle     endTurn(): the connection is closed
///   Serving -> Idle     stepAside(): it had sent nothing; held again, as the oldest
/// Listener (watched by every wait, the accept loop's and the served connection's alike):
///   Watched -> Resting  an accept failed for a shortage (descriptors, buffers, memory)
///   Resting -> Watched  AcceptFailures::kPauseMs later; with nothing else to wait for, the
///                       accept loop sleeps them out
///   Watched -> Full     kMaxHeld held and every one a client; Full -> Watched as one is served
///   any     -> Broken   the listening socket failed: never watched again; next() throws
///                       once the clients held have been served
/// A failed accept, wherever it was made, is reported once per run of the same failure.
class SequentialTurns {
 public:
  /// Takes a connection as platform::acceptConnection does.
  using Acceptor = std::function<platform::socket_t(platform::socket_t, std::string&, std::uint16_t&)>;
  /// Sleeps a number of milliseconds, as platform::sleepMilliseconds does.
  using Pause = std::function<void(unsigned)>;

  /// Held at most (one more only when one that steps aside finds every place taken by clients);
  /// when a silent one must make room for a newer connection, the oldest goes.
  static constexpr std::size_t kMaxHeld = 32;

  SequentialTurns(platform::socket_t listener, Acceptor accept, Pause pause);

  /// For the accept loop: makes the next connection the one served and returns true, or
  /// returns false when none is ready yet (a wait ended, a connection was taken and held, or
  /// an accept failed) and the loop asks again. Throws NetError when a wait failed, or the
  /// listener did and no client held is left to serve.
  bool next();
  Socket& served() { return served_; }
  const Peer& servedPeer() const { return servedPeer_; }
  /// The served connection's turn is over: it is closed.
  void endTurn();
  /// The served connection sent nothing before it stepped aside: it is held again as the
  /// oldest, unless it has ended.
  void stepAside();

  /// Takes a connection accepted from the listener.
  void add(Socket connection, Peer peer) { hold(std::move(connection), std::move(peer), false); }
  /// Whether a client waits.
  bool clientWaits() const { return clients_ > 0; }
  bool empty() const { return held_.empty(); }

  /// For the connection being served: one wait on s (unless invalid), the silent connections
  /// held and the listener (when watched), no longer than timeoutMs (negative: no limit) nor
  /// than a rest lasts. Looks at each silent one that stirred, and takes one connection from a
  /// listener that has it. True when s can receive (forSend: send); false may also come early,
  /// when something else happened. Throws NetError when the wait fails.
  bool waitWith(platform::socket_t s, bool forSend, int timeoutMs);

 private:
  struct Held {
    Socket socket;
    Peer peer;
    bool spoke;
  };
  /// One accept. A failure is reported, and a shortage makes the listener rest.
  Socket accept(Peer& peer);
  /// Whether the listener is watched now; a rest that has run its time ends here.
  bool listenerWatched();
  /// Moves the client that came first into the turn; false when none waits.
  bool takeClient();
  /// Holds the connection, last or (oldest) first, unless it ended without a byte.
  void hold(Socket connection, Peer peer, bool oldest);
  /// Whether a new connection can be taken: there is room, or a silent one to give up.
  bool roomForOne() const { return held_.size() < kMaxHeld || clients_ < held_.size(); }
  void dropOldestSilent();
  static void reportGivenUp(const Peer& peer);

  const platform::socket_t listener_;
  const Acceptor accept_;
  const Pause pause_;
  AcceptFailures failures_;
  std::optional<Clock::time_point> restUntil_;  // Resting, until then
  int broken_ = 0;            // Broken: the listener's failure
  Socket served_;             // Serving while valid
  Peer servedPeer_;
  std::vector<Held> held_;    // in the order they came
  std::size_t clients_ = 0;   // held ones that spoke
};

}  // namespace net
