#pragma once

#include <cstdint>
#include <thread>

#include "net/tcp/TcpServer.h"
#include "support/Sockets.h"

namespace testing_support {

/// Sockets made usable before the server's listener is opened.
struct SocketsInUse {
  SocketsInUse() { useSockets(); }
};

/// A server on a loopback port the OS chooses, with its accept loop on a thread of its own,
/// stopped at the end of the test.
class RunningServer : private SocketsInUse {
 public:
  RunningServer(net::ServingPolicy policy, net::TcpServer::HandlerFactory factory)
      : RunningServer(policy, std::move(factory), net::TcpServer::OsCalls()) {}
  RunningServer(net::ServingPolicy policy, net::TcpServer::HandlerFactory factory, net::TcpServer::OsCalls calls,
                net::TcpServer::Limits limits = {})
      : server_("127.0.0.1", 0, policy, std::move(factory), std::move(calls), limits),
        loop_([this] { server_.serveForever(); }) {}
  ~RunningServer() {
    server_.stop();
    loop_.join();
  }
  std::uint16_t port() const { return server_.port(); }

 private:
  net::TcpServer server_;
  std::thread loop_;
};

}  // namespace testing_support
