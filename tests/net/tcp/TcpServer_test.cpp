// The accept loop and the dispatch of connections, through the OS calls a server can be given.

#include "net/tcp/TcpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>

#include "net/os/NetError.h"
#include "support/CaptureConsole.h"
#include "ServerErrors.h"  // tests/support/linux or windows
#include "ClientCalls.h"
#include "support/LoopbackClient.h"
#include "support/RunningServer.h"
#include "tcp_echo/MyHandler.h"

using net::ServingPolicy;
using net::TcpServer;
using testing_support::CaptureConsole;
using testing_support::LoopbackClient;
using testing_support::RunningServer;

namespace {

/// Echoes as MyHandler does; its clean-up ends with a failed call, as a real one's may.
class HandlerWithFailingCleanup : public MyHandler {
 public:
  using MyHandler::MyHandler;
  ~HandlerWithFailingCleanup() override { testing_support::setLastError(testing_support::kUnusableListener); }
};

TEST(TcpServer, ConnectionWhoseThreadCannotStartIsClosedAndReportedAndTheNextIsServed) {
  struct Case {
    const char* name;
    TcpServer::ThreadStarter refuse;
    std::string report;
  };
  const Case cases[] = {
      {"the OS has no thread to give",
       [](net::platform::ThreadBody&&) {
         testing_support::setLastError(testing_support::kNoThread);
         return false;
       },
       "thread: " + testing_support::serverErrorText(testing_support::kNoThread)},
      {"the thread's objects find no memory",
       [](net::platform::ThreadBody&&) -> bool { throw std::bad_alloc(); },
       "thread: std::bad_alloc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> starts{0};
    TcpServer::OsCalls calls;
    calls.startThread = [&](net::platform::ThreadBody&& body) {
      return starts++ == 0 ? c.refuse(std::move(body)) : net::platform::startThread(std::move(body));
    };
    CaptureConsole console;
    {
      RunningServer server(ServingPolicy::ThreadPerConnection, TcpServer::handlerType<HandlerWithFailingCleanup>(),
                           calls);
      LoopbackClient refused(server.port());
      refused.send("lost");
      EXPECT_EQ(refused.receiveAll(), "");
      EXPECT_TRUE(refused.ended());
      LoopbackClient next(server.port());
      next.send("next");
      EXPECT_EQ(next.receive(4), "next");
    }
    console.stop();
    // The error number is the starter's, not one the connection's clean-up left behind.
    EXPECT_EQ(console.out, c.report + "\nnew connect\n");
  }
}

/// Accept calls that take a real connection, close it and fail, as the OS does when a queued
/// connection has gone bad; pauses are counted, not slept.
struct FailingAccepts {
  std::atomic<int> failWith{0};  ///< the error the next accept fails with; 0 lets it pass
  std::atomic<int> pauses{0};

  TcpServer::OsCalls calls() {
    TcpServer::OsCalls calls;
    calls.accept = [this](net::platform::socket_t s, std::string& address, std::uint16_t& port) {
      net::platform::socket_t c = net::platform::acceptConnection(s, address, port);
      const int code = failWith.exchange(0);
      if (c == net::platform::kInvalidSocket || code == 0) return c;
      net::platform::closeSocket(c);
      testing_support::setLastError(code);
      return net::platform::kInvalidSocket;
    };
    calls.pause = [this](unsigned) { ++pauses; };
    return calls;
  }
};

TEST(TcpServer, AcceptPausesForShortagesOnlyAndRetriesAtOnceWhenOneConnectionFailed) {
  for (const testing_support::AcceptFailure& c : testing_support::acceptFailures()) {
    SCOPED_TRACE(c.report);
    FailingAccepts accepts;
    CaptureConsole console;
    {
      RunningServer server(ServingPolicy::ThreadPerConnection, TcpServer::handlerType<MyHandler>(), accepts.calls());
      accepts.failWith = c.code;
      LoopbackClient lost(server.port());
      EXPECT_EQ(lost.receiveAll(), "");
      EXPECT_TRUE(lost.ended());
      LoopbackClient next(server.port());
      next.send("next");
      EXPECT_EQ(next.receive(4), "next");
    }
    console.stop();
    EXPECT_EQ(accepts.pauses, c.pauses);
    EXPECT_EQ(console.out, c.report + "\nnew connect\n");
  }
}

TEST(TcpServer, AcceptLoopEndsWhenTheListeningSocketFails) {
  TcpServer::OsCalls calls;
  calls.accept = [](net::platform::socket_t, std::string&, std::uint16_t&) {
    testing_support::setLastError(testing_support::kUnusableListener);
    return net::platform::kInvalidSocket;
  };
  TcpServer server("127.0.0.1", 0, ServingPolicy::Sequential, TcpServer::handlerType<MyHandler>(), calls);
  try {
    server.serveForever();
    FAIL() << "the loop went on";
  } catch (const net::NetError& e) {
    EXPECT_EQ(e.code(), testing_support::kUnusableListener);
    EXPECT_EQ(e.what(), "accept: " + testing_support::serverErrorText(testing_support::kUnusableListener));
  }
}

}  // namespace
