// Both services on real loopback sockets, on ports the OS chooses.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_echo/MyRequestHandler.h"
#include "net/os/NetError.h"
#include "net/tcp/TcpServer.h"
#include "support/CaptureConsole.h"
#include "PeerErrors.h"    // tests/support/linux or windows
#include "ServerErrors.h"
#include "SystemQuirks.h"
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

/// Starts connection threads and tells when every one it started has ended, so that a test
/// sees all its handlers wrote, and none of them writes into a later test's capture.
class ThreadTracker {
 public:
  TcpServer::ThreadStarter starter() {
    return [this](net::platform::ThreadBody&& body) {
      change(+1);
      bool started = net::platform::startThread([this, body = std::move(body)]() mutable {
        body();
        change(-1);
      });
      if (!started) {
        int code = net::platform::lastError();
        change(-1);
        testing_support::setLastError(code);
      }
      return started;
    };
  }
  /// True once all have ended; the bound only stops a hang.
  bool waitAllEnded() {
    std::unique_lock<std::mutex> hold(lock_);
    return ended_.wait_for(hold, std::chrono::seconds(20), [this] { return running_ == 0; });
  }

 private:
  void change(int by) {
    std::lock_guard<std::mutex> hold(lock_);
    running_ += by;
    if (running_ == 0) ended_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable ended_;
  int running_ = 0;
};

std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

class TcpEcho : public testing::Test {
 protected:
  void TearDown() override { ASSERT_TRUE(threads.waitAllEnded()); }
  ThreadTracker threads;
  RunningServer server{ServingPolicy::ThreadPerConnection, TcpServer::handlerType<MyHandler>(), osCalls()};

 private:
  TcpServer::OsCalls osCalls() {
    TcpServer::OsCalls calls;
    calls.startThread = threads.starter();
    return calls;
  }
};

TEST_F(TcpEcho, ClientsAreServedAtTheSameTime) {
  CaptureConsole console;
  {
    LoopbackClient first(server.port());
    LoopbackClient second(server.port());
    second.send("second");
    EXPECT_EQ(second.receive(6), "second");
    std::string block(100000, 'x');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
    first.send(block);
    EXPECT_EQ(first.receive(block.size()), block);
    // The server ends the connection once the client has ended its sending.
    first.shutdownSend();
    EXPECT_EQ(first.receiveAll(), "");
    EXPECT_TRUE(first.ended());
  }
  console.stop();
  EXPECT_EQ(console.out, "new connect\nnew connect\n");
}

TEST_F(TcpEcho, ResetPeerIsReportedAndOthersGoOn) {
  CaptureConsole console;
  {
    LoopbackClient rude(server.port());
    rude.send("abc");
    EXPECT_EQ(rude.receive(3), "abc");
    rude.resetOnClose();
  }
  {
    LoopbackClient polite(server.port());
    polite.send("still here");
    EXPECT_EQ(polite.receive(10), "still here");
    polite.shutdownSend();
    EXPECT_EQ(polite.receiveAll(), "");
  }
  // Each connection's thread writes its last line before it ends.
  ASSERT_TRUE(threads.waitAllEnded());
  console.stop();
  const std::vector<std::string> lines = sortedLines(console.out);
  // Under Wine a reset that meets a waiting receive may show as an end of stream, which is
  // not reported: the rest still holds.
  if (testing_support::runsUnderWine() && lines == std::vector<std::string>{"new connect", "new connect"})
    GTEST_SKIP() << "under Wine the reset showed as an end of stream, so there is no report to check";
  // The two connections' lines may interleave; the reset is reported once, the orderly end not at all.
  EXPECT_EQ(lines, (std::vector<std::string>{"new connect", "new connect",
                                             "recv: " + testing_support::peerErrorText(testing_support::kPeerReset)}))
      << console.out;
}

TEST(TcpServer, PortHeldByAnotherListenerFailsToBind) {
  TcpServer first("127.0.0.1", 0, ServingPolicy::Sequential, TcpServer::handlerType<MyHandler>());
  try {
    TcpServer second("127.0.0.1", first.port(), ServingPolicy::Sequential, TcpServer::handlerType<MyHandler>());
    FAIL() << "second bind succeeded";
  } catch (const net::NetError& e) {
    EXPECT_EQ(e.code(), testing_support::kAddressInUse);
    EXPECT_EQ(e.what(), "bind: " + testing_support::serverErrorText(testing_support::kAddressInUse));
  }
}

class HttpEcho : public testing::Test {
 protected:
  RunningServer server{ServingPolicy::Sequential, TcpServer::handlerType<MyRequestHandler>(), TcpServer::OsCalls(),
                       patientLimits()};

 private:
  /// Far beyond any stall of a loaded machine: a client that waits here is never given up, so
  /// what these tests see is the order of service alone.
  static TcpServer::Limits patientLimits() {
    TcpServer::Limits limits;
    limits.sequential.silenceMs = 10 * 60 * 1000;
    limits.sequential.finishMs = 10 * 60 * 1000;
    return limits;
  }
};

TEST_F(HttpEcho, OneRequestPerConnectionEvenWhenKeepAliveIsAsked) {
  CaptureConsole console;
  LoopbackClient client(server.port());
  client.send("GET /status?id=7 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  std::string response = client.receiveAll();
  console.stop();
  EXPECT_TRUE(client.ended());
  EXPECT_EQ(response.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << response;
  EXPECT_EQ(response.substr(response.size() - 37), "Your Path: /status\r\nYour Data: id=7\r\n");
}

TEST_F(HttpEcho, ConnectionsAreServedOneAfterAnother) {
  CaptureConsole console;
  LoopbackClient holder(server.port());  // taken first, ends its request late
  holder.send("GET /first HTTP/1.0\r\n");
  LoopbackClient waiting(server.port());
  waiting.send("GET /second HTTP/1.0\r\n\r\n");
  // Still waiting behind holder: neither answered nor ended, and served only once holder's
  // turn is over, as the access log's order shows.
  EXPECT_EQ(waiting.receive(1, std::chrono::milliseconds(0)), "");
  EXPECT_FALSE(waiting.ended());
  holder.send("\r\n");
  EXPECT_NE(holder.receiveAll().find("Your Path: /first"), std::string::npos);
  EXPECT_NE(waiting.receiveAll().find("Your Path: /second"), std::string::npos);
  console.stop();
  const auto first = console.err.find("\"GET /first HTTP/1.0\"");
  ASSERT_NE(first, std::string::npos) << console.err;
  EXPECT_LT(first, console.err.find("\"GET /second HTTP/1.0\"")) << console.err;
}

TEST(HttpEchoLimits, TricklingConnectionGivesWayToAWaitingClient) {
  // It may go silent for ten minutes, a bound no stall of the drip reaches, so only the time
  // to finish can end it, a second after the other client came.
  TcpServer::Limits limits;
  limits.sequential.silenceMs = 10 * 60 * 1000;
  limits.sequential.finishMs = 1000;
  RunningServer server(ServingPolicy::Sequential, TcpServer::handlerType<MyRequestHandler>(), TcpServer::OsCalls(),
                       limits);
  CaptureConsole console;
  LoopbackClient trickler(server.port());
  ASSERT_TRUE(trickler.trySend("GET /trickle HTTP/1.0\r\nX-Slow: "));
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    for (int i = 0; i < 120 && !stop; ++i) {  // a byte every quarter second, for half a minute at most
      if (!trickler.trySend("x")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  LoopbackClient waiting(server.port());
  waiting.send("GET /waiting HTTP/1.0\r\n\r\n");
  waiting.shutdownSend();
  EXPECT_NE(waiting.receiveAll().find("\r\n\r\nYour Path: /waiting\r\nYour Data: \r\n"), std::string::npos);
  stop = true;
  drip.join();
  trickler.receiveAll();
  EXPECT_TRUE(trickler.ended());
  console.stop();
  EXPECT_NE(console.out.find("gave up 127.0.0.1:" + std::to_string(trickler.localPort()) +
                             ", its request not complete 1 s after another client came\n"),
            std::string::npos)
      << console.out;
}

TEST_F(HttpEcho, PeersThatResetDoNotStopTheService) {
  CaptureConsole console;
  {
    LoopbackClient midRequest(server.port());
    midRequest.send("GET /half HT");
    midRequest.resetOnClose();
  }
  {
    LoopbackClient midResponse(server.port());
    midResponse.send("POST /p HTTP/1.0\r\nContent-Length: 5\r\n\r\nab");
    midResponse.resetOnClose();
  }
  LoopbackClient next(server.port());
  next.send("GET /after HTTP/1.0\r\n\r\n");
  EXPECT_NE(next.receiveAll().find("Your Path: /after"), std::string::npos);
  console.stop();
  // Under Wine a reset that a receive meets after a wait for input shows as an end of stream
  // (the request is answered as far as it came, and the send fails instead), and a connection
  // reset before it is accepted fails the accept: which report comes depends on timing there.
  if (testing_support::runsUnderWine())
    GTEST_SKIP() << "under Wine a reset may show as an end of stream or fail the accept; stdout: " << console.out
                 << "stderr: " << console.err;
  EXPECT_NE(console.err.find("error serving 127.0.0.1:"), std::string::npos) << console.err;
  EXPECT_NE(console.out.find("recv: error " + std::to_string(testing_support::kPeerReset)), std::string::npos)
      << console.out;
}

}  // namespace
