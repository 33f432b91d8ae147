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
void report(const std::string& text) { Console::errorLine(escapeControls(text)); }

/// "thread: <why>", put together on the stack: memory may be what ran short.
void reportNoThread(std::string_view why) {
  constexpr std::string_view kCall = "thread: ";
  char text[256];
  const std::size_t n = std::min(why.size(), sizeof text - kCall.size());
  std::memcpy(text, kCall.data(), kCall.size());
  std::memcpy(text + kCall.size(), why.data(), n);
  Console::line({text, kCall.size() + n});
}

}  // namespace

void TcpServer::reportFailure(const Peer& peer, const std::exception& e) {
  try {
    report("error serving " + peer.address + ":" + std::to_string(peer.port) + ": " + e.what());
  } catch (const std::exception&) {
    Console::errorLine(e.what());  // memory ran short: the reason alone, which needs none
  }
}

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
      turns_(acceptOn_, accept_, calls_.pause) {
  // A hint: a connection without it is served all the same.
  const KeepAlive& k = limits_.keepAlive;
  platform::setKeepAlive(acceptOn_, k.idleSeconds, k.intervalSeconds, k.probes);
}

void TcpServer::serveForever() {
  while (!stopping_) {
    try {
      if (policy_ == ServingPolicy::Sequential) takeTurn();
      else acceptAndStart();
    } catch (const NetError&) {
      if (stopping_) break;  // the listener was closed under the loop
      throw;
    }
  }
}

void TcpServer::stop() {
  stopping_ = true;
  if (platform::shutdownListener(acceptOn_)) listener_.release();  // closed already
}

void TcpServer::takeTurn() {
  if (!turns_.next()) return;
  try {
    SequentialConnection stream(turns_.served(), turns_, turns_.servedPeer(), limits_.sequential);
    factory_(stream, turns_.servedPeer());
  } catch (const SequentialConnection::StepAside&) {
    turns_.stepAside();
    return;
  }
  turns_.endTurn();
}

void TcpServer::acceptAndStart() {
  Peer peer;
  Socket connection(accept_(acceptOn_, peer.address, peer.port));
  if (connection.valid()) {
    failures_.succeeded();
    startThread(std::move(connection), std::move(peer));
    return;
  }
  const int code = platform::lastError();
  if (stopping_) return;
  switch (failures_.failed(code)) {
    case platform::AcceptRetry::AtOnce: break;  // a connection reset while queued says nothing of the next
    case platform::AcceptRetry::AfterPause: calls_.pause(AcceptFailures::kPauseMs); break;
    case platform::AcceptRetry::Never: throw NetError("accept", code);
  }
}

void TcpServer::startThread(Socket connection, Peer peer) {
  // The connection, its peer and what serves it go to the top of the new thread's stack, and
  // the handler is made on that stack: an idle connection holds nothing on the heap. Until its
  // thread runs, the connection is ours: if none starts, it is closed with the body, once the
  // reason is read, and the accept loop goes on.
  auto serve = [connection = std::move(connection), peer = std::move(peer), factory = factory_]() mutable {
    factory(connection, peer);
  };
  static_assert(platform::ThreadBody::kFitsInline<decltype(serve)>, "a connection's thread would hold heap for it");
  try {
    platform::ThreadBody body(std::move(serve));
    if (calls_.startThread(std::move(body))) return;
    Console::line(NetError("thread", platform::lastError()).what());
  } catch (const std::exception& e) {
    reportNoThread(e.what());
  }
}

}  // namespace net
