#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "net/os/Platform.h"
#include "net/tcp/AcceptFailures.h"
#include "net/tcp/ConnectionHandler.h"
#include "net/tcp/KeepAlive.h"
#include "net/tcp/SequentialConnection.h"
#include "net/tcp/SequentialTurns.h"
#include "net/tcp/Socket.h"

namespace net {

enum class ServingPolicy {
  Sequential,           ///< one connection after another, on the accept loop's thread
  ThreadPerConnection,  ///< each connection on a new thread of its own
};

/// Owns a listening IPv4 socket and runs one accept loop that hands every connection
/// to a new handler object under the serving policy.
class TcpServer {
 public:
  /// Serves a connection on the calling thread: makes its handler there, on the stack, and
  /// calls its steps in turn; a failure is reported and ends the connection.
  using HandlerFactory = void (*)(Stream&, const Peer&);

  template <class Handler>
  static HandlerFactory handlerType() {
    return [](Stream& connection, const Peer& peer) {
      try {
        Handler handler(connection, peer);
        handler.setup();
        handler.handle();
        handler.finish();
      } catch (const std::exception& e) {
        reportFailure(peer, e);
      }
    };
  }

  /// Starts a detached thread; false when none starts, with the reason in platform::lastError
  /// and the body left with the caller.
  using ThreadStarter = std::function<bool(platform::ThreadBody&&)>;
  /// Takes a connection as platform::acceptConnection does.
  using Acceptor = SequentialTurns::Acceptor;

  /// The OS calls the accept loop makes; tests pass ones that fail or count.
  struct OsCalls {
    Acceptor accept = platform::acceptConnection;
    ThreadStarter startThread = platform::startThread;
    std::function<void(unsigned)> pause = platform::sleepMilliseconds;
  };

  /// What the server allows its connections; the defaults are the program's, tests set others.
  struct Limits {
    SequentialConnection::Limits sequential;  ///< how long a sequential server's peer may hold others up
    KeepAlive keepAlive;                      ///< when a silent peer is probed, and given up
  };

  static constexpr int kBacklog = 5;
  /// Binds and listens; throws NetError naming the failed call.
  TcpServer(const std::string& address, std::uint16_t port, ServingPolicy policy, HandlerFactory factory);
  TcpServer(const std::string& address, std::uint16_t port, ServingPolicy policy, HandlerFactory factory,
            OsCalls calls, Limits limits = {});

  /// Accepts until stop(). A run of the same failed accept is reported once; one that took
  /// only its connection with it is retried at once, a shortage (descriptors, buffers, memory)
  /// after a pause, and a failure of the listening socket itself throws NetError. A sequential
  /// server serves its connections in turn as they speak (see SequentialTurns).
  void serveForever();
  /// Ends serveForever from another thread and closes the listening socket.
  void stop();
  std::uint16_t port() const { return listener_.localPort(); }

 private:
  static void reportFailure(const Peer& peer, const std::exception& e);
  /// Thread per connection: accepts one connection and starts its thread.
  void acceptAndStart();
  void startThread(Socket connection, Peer peer);
  /// Sequential: serves the next connection on this thread, if one is ready.
  void takeTurn();

  Socket listener_;
  // listener_'s socket as the accept loop uses it: stop() may take it from listener_
  // while the loop runs.
  const platform::socket_t acceptOn_;
  ServingPolicy policy_;
  OsCalls calls_;
  Limits limits_;
  HandlerFactory factory_;
  Acceptor accept_;  // calls_.accept, with the keep-alive where the system does not pass it on
  AcceptFailures failures_;  // a thread-per-connection server's
  SequentialTurns turns_;    // a sequential server's whole state
  std::atomic<bool> stopping_{false};
};

}  // namespace net
