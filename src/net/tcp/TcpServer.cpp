#include "net/tcp/TcpServer.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string_view>

#include "net/console/Console.h"
#include "net/os/NetError.h"
#include "net/os/Platform.h"
#include "net/tcp/SequentialConnection.h"
#include "net/console/Text.h"

namespace net {

namespace {
constexpr unsigned kAcceptRetryMs = 100;

void report(const std::string& text) { Console::errorLine(escapeControls(text)); }

void reportFailure(const Peer& peer, const std::exception& e) {
  try {
    report("error serving " + peer.address + ":" + std::to_string(peer.port) + ": " + e.what());
  } catch (const std::exception&) {
    Console::errorLine(e.what());  // memory ran short: the reason alone, which needs none
  }
}

/// "thread: <why>", put together on the stack: memory may be what ran short.
void reportNoThread(std::string_view why) {
  constexpr std::string_view kCall = "thread: ";
  char text[256];
  const std::size_t n = std::min(why.size(), sizeof text - kCall.size());
  std::memcpy(text, kCall.data(), kCall.size());
  std::memcpy(text + kCall.size(), why.data(), n);
  Console::line({text, kCall.size() + n});
}

/// A connection with its handler, handed to the connection's thread.
struct Accepted {
  Accepted(Socket s, Peer p) : socket(std::move(s)), peer(std::move(p)) {}
  Socket socket;
  Peer peer;
  std::unique_ptr<ConnectionHandler> handler;  // declared last, so destroyed first: it borrows both
};
}  // namespace

TcpServer::TcpServer(const std::string& address, std::uint16_t port, ServingPolicy policy, HandlerFactory factory)
    : TcpServer(address, port, policy, std::move(factory), OsCalls()) {}

TcpServer::TcpServer(const std::string& address, std::uint16_t port, ServingPolicy policy, HandlerFactory factory,
                     OsCalls calls, Limits limits)
    : listener_(Socket::listenTcp(address, port, kBacklog)),
      acceptOn_(listener_.native()),
      policy_(policy),
      calls_(std::move(calls)),
      limits_(limits),
      factory_(std::move(factory)),
      accept_([this](platform::socket_t listener, std::string& address, std::uint16_t& port) {
        platform::socket_t s = calls_.accept(listener, address, port);
        const KeepAlive& k = limits_.keepAlive;
        if (s != platform::kInvalidSocket) platform::keepAliveAccepted(s, k.idleSeconds, k.intervalSeconds, k.probes);
        return s;
      }),
      waiting_(acceptOn_, accept_) {
  // A hint: a connection without it is served all the same.
  const KeepAlive& k = limits_.keepAlive;
  platform::setKeepAlive(acceptOn_, k.idleSeconds, k.intervalSeconds, k.probes);
}

void TcpServer::serveForever() {
  int lastError = 0;  // report a run of the same failure once
  while (!stopping_) {
    if (policy_ == ServingPolicy::Sequential && !takeTurns()) continue;
    Peer peer;
    Socket connection(accept_(acceptOn_, peer.address, peer.port));
    if (connection.valid()) {
      lastError = 0;
      dispatch(std::move(connection), std::move(peer));
      continue;
    }
    const int code = platform::lastError();
    if (stopping_) break;
    const platform::AcceptRetry retry = platform::acceptRetry(code);
    if (retry == platform::AcceptRetry::Never) throw NetError("accept", code);
    if (code != lastError) Console::line(NetError("accept", code).what());
    lastError = code;
    // A connection reset while queued says nothing of the next one: only shortages are waited out.
    if (retry == platform::AcceptRetry::AfterPause) calls_.pause(kAcceptRetryMs);
  }
}

bool TcpServer::takeTurns() {
  Peer peer;
  Socket connection;
  while (waiting_.takeClient(connection, peer)) {
    serveInTurn(connection, peer);
    if (stopping_) return false;
  }
  if (waiting_.empty()) return true;  // the accept may wait: nobody else does
  try {
    return waiting_.waitForListener();
  } catch (const NetError&) {
    if (stopping_) return false;  // the listener was closed under the wait
    throw;
  }
}

void TcpServer::stop() {
  stopping_ = true;
  if (platform::shutdownListener(acceptOn_)) listener_.release();  // closed already
}

void TcpServer::dispatch(Socket connection, Peer peer) {
  if (policy_ == ServingPolicy::Sequential) {
    // Served in turn, once it has spoken; a stalled peer is let go when others wait. With none
    // held it is served at once, saving a look: its request mostly came with it, and if not,
    // it steps aside as soon as a client comes, and is held as the oldest.
    if (waiting_.empty()) {
      serveInTurn(connection, peer);
    } else {
      waiting_.add(std::move(connection), std::move(peer));
    }
    return;
  }
  // Until its thread runs, the connection is ours: whatever fails on the way, it is closed
  // (as `connection` or `accepted` goes) and reported, and the accept loop goes on.
  std::unique_ptr<Accepted> accepted;
  try {
    accepted = std::make_unique<Accepted>(std::move(connection), std::move(peer));
  } catch (const std::exception& e) {
    reportNoThread(e.what());
    return;
  }
  // The handler is made here, on the accepting thread: the connection's own thread then
  // allocates nothing while it waits for bytes, which keeps idle connections small.
  try {
    accepted->handler = factory_(accepted->socket, accepted->peer);
  } catch (const std::exception& e) {
    reportFailure(accepted->peer, e);
    return;
  }
  Accepted* job = accepted.get();
  try {
    bool started = calls_.startThread([job] {
      std::unique_ptr<Accepted> owned(job);
      run(*owned->handler, owned->peer);
    });
    if (started) {
      accepted.release();  // the thread owns it now
      return;
    }
    const int code = platform::lastError();  // read before anything, the close included, can change it
    Console::line(NetError("thread", code).what());
  } catch (const std::exception& e) {
    reportNoThread(e.what());
  }
}

void TcpServer::serveInTurn(Socket& connection, Peer& peer) {
  try {
    SequentialConnection stream(connection, waiting_, peer, limits_.sequential);
    serve(factory_, stream, peer);
  } catch (const SequentialConnection::StepAside&) {
    waiting_.putBack(std::move(connection), std::move(peer));
    return;
  }
  connection.close();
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
