#include "net/TcpServer.h"

#include <exception>

#include "net/Console.h"
#include "net/NetError.h"
#include "net/Platform.h"
#include "net/Text.h"

namespace net {

namespace {
constexpr unsigned kAcceptRetryMs = 100;

void report(const std::string& text) { Console::errorLine(escapeControls(text)); }
}  // namespace

TcpServer::TcpServer(const std::string& address, std::uint16_t port, ServingPolicy policy, HandlerFactory factory,
                     ThreadStarter startThread)
    : listener_(Socket::listenTcp(address, port, kBacklog)),
      acceptOn_(listener_.native()),
      policy_(policy),
      startThread_(std::move(startThread)),
      factory_(std::make_shared<const HandlerFactory>(std::move(factory))) {}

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
    serve(*factory_, std::move(connection), peer);
    return;
  }
  // The socket goes over to the thread; if no thread starts, it is still ours to close.
  auto owned = std::make_shared<Socket>(std::move(connection));
  auto factory = factory_;
  bool started = startThread_([factory, owned, peer = std::move(peer)] {
    serve(*factory, std::move(*owned), peer);
  });
  if (!started) {
    Console::line(NetError("thread", platform::lastError()).what());
    owned->close();
  }
}

void TcpServer::serve(const HandlerFactory& factory, Socket connection, const Peer& peer) {
  try {
    std::unique_ptr<ConnectionHandler> handler = factory(connection, peer);
    handler->setup();
    handler->handle();
    handler->finish();
  } catch (const std::exception& e) {
    report("error serving " + peer.address + ":" + std::to_string(peer.port) + ": " + e.what());
  }
}

}  // namespace net
