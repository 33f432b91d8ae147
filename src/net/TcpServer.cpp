#include "net/TcpServer.h"

#include <exception>

#include "net/Console.h"
#include "net/NetError.h"
#include "net/Platform.h"
#include "net/SequentialConnection.h"
#include "net/Text.h"

namespace net {

namespace {
constexpr unsigned kAcceptRetryMs = 100;

void report(const std::string& text) { Console::errorLine(escapeControls(text)); }

void reportFailure(const Peer& peer, const std::exception& e) {
  report("error serving " + peer.address + ":" + std::to_string(peer.port) + ": " + e.what());
}

/// A connection with its handler, handed to the connection's thread.
struct Accepted {
  Accepted(Socket s, Peer p) : socket(std::move(s)), peer(std::move(p)) {}
  Socket socket;
  Peer peer;
  std::unique_ptr<ConnectionHandler> handler;  // declared last, so destroyed first: it borrows both
};
}  // namespace

TcpServer::TcpServer(const std::string& address, std::uint16_t port, ServingPolicy policy, HandlerFactory factory,
                     ThreadStarter startThread)
    : listener_(Socket::listenTcp(address, port, kBacklog)),
      acceptOn_(listener_.native()),
      policy_(policy),
      startThread_(std::move(startThread)),
      factory_(std::move(factory)) {}

void TcpServer::serveForever() {
  int lastError = 0;  // report a run of the same failure once
  while (!stopping_) {
    Peer peer;
    Socket connection(platform::acceptConnection(acceptOn_, peer.address, peer.port));
    if (connection.valid()) {
      lastError = 0;
      dispatch(std::move(connection), std::move(peer));
      continue;
    }
    int code = platform::lastError();
    if (stopping_) break;
    if (!platform::isTransientAcceptError(code)) throw NetError("accept", code);
    if (code != lastError) Console::line(NetError("accept", code).what());
    lastError = code;
    platform::sleepMilliseconds(kAcceptRetryMs);
  }
}

void TcpServer::stop() {
  stopping_ = true;
  if (platform::shutdownListener(acceptOn_)) listener_.release();  // closed already
}

void TcpServer::dispatch(Socket connection, Peer peer) {
  if (policy_ == ServingPolicy::Sequential) {
    // Served on this thread while others queue: the stream lets a stalled peer go once they wait.
    SequentialConnection stream(connection, acceptOn_, peer);
    serve(factory_, stream, peer);
    return;
  }
  // The handler is made here, on the accepting thread: the connection's own thread then
  // allocates nothing while it waits for bytes, which keeps idle connections small.
  auto accepted = std::make_unique<Accepted>(std::move(connection), std::move(peer));
  try {
    accepted->handler = factory_(accepted->socket, accepted->peer);
  } catch (const std::exception& e) {
    reportFailure(accepted->peer, e);
    return;
  }
  // The thread owns the connection once it starts; if none starts, it is still ours to close.
  Accepted* job = accepted.release();
  bool started = startThread_([job] {
    std::unique_ptr<Accepted> owned(job);
    run(*owned->handler, owned->peer);
  });
  if (!started) {
    accepted.reset(job);
    Console::line(NetError("thread", platform::lastError()).what());
  }
}

void TcpServer::serve(const HandlerFactory& factory, Stream& connection, const Peer& peer) {
  std::unique_ptr<ConnectionHandler> handler;
  try {
    handler = factory(connection, peer);
  } catch (const std::exception& e) {
    reportFailure(peer, e);
    return;
  }
  run(*handler, peer);
}

void TcpServer::run(ConnectionHandler& handler, const Peer& peer) {
  try {
    handler.setup();
    handler.handle();
    handler.finish();
  } catch (const std::exception& e) {
    reportFailure(peer, e);
  }
}

}  // namespace net
