// Exact leak checks: an in-process server on an OS-chosen loopback port serves many
// connections of every kind, and afterwards the heap blocks and bytes held through operator
// new, the open descriptors and the threads are exactly what they were before. Warm-up
// rounds run first, so caches filled once (per-thread buffers, time stamps, time-zone data)
// are part of the starting point.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>

#include "http_echo/MyRequestHandler.h"
#include "leak/HeapCounter.h"
#include "net/console/Console.h"
#include "net/os/Platform.h"
#include "net/tcp/TcpServer.h"
#include "ClientCalls.h"  // tests/support/linux or windows
#include "support/CaptureConsole.h"
#include "support/Eventually.h"
#include "support/LoopbackClient.h"
#include "support/ProcessEntries.h"
#include "support/RunningServer.h"
#include "tcp_echo/MyHandler.h"

using net::ServingPolicy;
using net::TcpServer;
using testing_support::CaptureConsole;
using testing_support::eventually;
using testing_support::HeapCounter;
using testing_support::LoopbackClient;
using testing_support::RunningServer;

namespace {

constexpr int kWarmUpRounds = 3;
constexpr int kRounds = 100;
// Only ends a wait for a state that a sound server reaches in milliseconds.
constexpr auto kPatience = std::chrono::seconds(60);


struct Held {
  HeapCounter::Live heap;
  long descriptors = 0;
  long threads = 0;
};

Held held() { return {HeapCounter::live(), testing_support::openDescriptors(), testing_support::runningThreads()}; }

std::string describe(const Held& h) {
  return std::to_string(h.heap.blocks) + " heap blocks of " + std::to_string(h.heap.bytes) + " bytes, " +
         std::to_string(h.descriptors) + " descriptors, " + std::to_string(h.threads) + " threads";
}

/// Counts, through the accept loop's OS calls, the connections the server has taken and those
/// it has finished with, so the test waits for what happened rather than for counts that look
/// settled: a connection still in the listen queue shows in no count of this process.
class Connections {
 public:
  explicit Connections(ServingPolicy policy) : policy_(policy) {}

  TcpServer::OsCalls calls() {
    TcpServer::OsCalls calls;
    calls.accept = [this](net::platform::socket_t s, std::string& address, std::uint16_t& port) {
      // A sequential server serves on this thread: when it comes back to accept, the last
      // connection is over, its handler and socket gone.
      if (policy_ == ServingPolicy::Sequential) finishOne(servedBefore_);
      net::platform::socket_t c = net::platform::acceptConnection(s, address, port);
      const bool valid = c != net::platform::kInvalidSocket;
      const int code = net::platform::lastError();
      {
        std::lock_guard<std::mutex> hold(lock_);
        ++taken_;
        if (!valid) ++finished_;  // it took its connection with it, or there was none
        changed_.notify_all();
      }
      if (valid && policy_ == ServingPolicy::Sequential) servedBefore_ = true;
      if (!valid) testing_support::setLastError(code);
      return c;
    };
    calls.startThread = [this](net::platform::ThreadBody&& body) {
      bool started = net::platform::startThread([this, body = std::move(body)]() mutable {
        body();
        bool once = true;
        finishOne(once);
      });
      if (!started) {
        const int code = net::platform::lastError();
        bool once = true;
        finishOne(once);  // the accept loop closes it
        testing_support::setLastError(code);
      }
      return started;
    };
    return calls;
  }

  /// True once the server has taken `count` connections in all and finished with each; the
  /// bound only ends a hang.
  bool waitAllServed(long count, std::chrono::seconds patience) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, patience, [&] { return taken_ == count && finished_ == taken_; });
  }

  std::string describe() {
    std::lock_guard<std::mutex> hold(lock_);
    return std::to_string(taken_) + " connections taken, " + std::to_string(finished_) + " finished";
  }

 private:
  void finishOne(bool& pending) {
    if (!pending) return;
    pending = false;
    // Notified under the lock: the waiter, once it sees the count, may destroy this object,
    // and must not do so while a connection's thread is still inside the notify.
    std::lock_guard<std::mutex> hold(lock_);
    ++finished_;
    changed_.notify_all();
  }

  const ServingPolicy policy_;
  bool servedBefore_ = false;  // the accept loop's own: a connection was handed out and not yet counted
  std::mutex lock_;
  std::condition_variable changed_;
  long taken_ = 0;
  long finished_ = 0;
};

/// A server whose connections the test counts.
struct CountedServer {
  CountedServer(ServingPolicy policy, TcpServer::HandlerFactory factory)
      : connections(policy), server(policy, std::move(factory), connections.calls(), generousLimits()) {}
  /// Far from anything the rounds do: no client here is ever given up for taking its time.
  static TcpServer::Limits generousLimits() {
    TcpServer::Limits limits;
    limits.sequential.silenceMs = 10 * 60 * 1000;
    limits.sequential.finishMs = 10 * 60 * 1000;
    return limits;
  }
  Connections connections;
  RunningServer server;
};

/// Waits until every connection made so far is over: the server has taken and finished each
/// one, their threads (if any) have ended, and their console lines are out. False on a hang.
bool waitUntilServed(CountedServer& counted, long connections, long threads) {
  return counted.connections.waitAllServed(connections, kPatience) &&
         // Each thread has run its last line; its exit, which frees its thread-local buffers, follows.
         eventually([&] { return testing_support::runningThreads() == threads; }, kPatience) &&
         (net::Console::flush(), true);
}

/// Runs rounds of connections, warm-up first, and checks the process ends where it began.
void expectNothingKept(CountedServer& counted, int connectionsPerRound,
                       const std::function<void(std::uint16_t)>& round) {
  const std::uint16_t port = counted.server.port();
  CaptureConsole console;  // before the starting point: the capture holds memory of its own
  const Held idle = held();
  for (int i = 0; i < kWarmUpRounds; ++i) round(port);
  if (!waitUntilServed(counted, long{kWarmUpRounds} * connectionsPerRound, idle.threads)) {
    console.stop();
    FAIL() << "the warm-up connections never ended: " << counted.connections.describe() << "; " << describe(held())
           << "; before them: " << describe(idle);
  }
  const Held start = held();
  for (int i = 0; i < kRounds; ++i) round(port);
  const bool served = waitUntilServed(counted, long{kWarmUpRounds + kRounds} * connectionsPerRound, start.threads);
  const Held end = held();
  console.stop();
  std::printf("idle:  %s\nstart: %s\nend:   %s\n", describe(idle).c_str(), describe(start).c_str(),
              describe(end).c_str());
  EXPECT_TRUE(served) << "the connections never ended: " << counted.connections.describe();
  EXPECT_EQ(end.threads, start.threads) << "threads left running";
  EXPECT_EQ(end.descriptors, start.descriptors) << "descriptors left open";
  EXPECT_EQ(end.heap.blocks, start.heap.blocks) << "heap blocks kept after " << kRounds << " rounds";
  EXPECT_EQ(end.heap.bytes, start.heap.bytes) << "heap bytes kept after " << kRounds << " rounds";
}

/// Bytes that differ along the block, long enough to fill whole receives and start a burst.
std::string block(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return bytes;
}

TEST(Leaks, ByteEchoKeepsNothingPerConnection) {
  CountedServer server(ServingPolicy::ThreadPerConnection, TcpServer::handlerType<MyHandler>());
  const std::string large = block(64 * 1024);
  expectNothingKept(server, 4, [&large](std::uint16_t port) {
    {
      LoopbackClient c(port);  // a short echo, ended by the client
      c.send("hello");
      ASSERT_EQ(c.receive(5), "hello");
      c.shutdownSend();
      ASSERT_EQ(c.receiveAll(), "");
    }
    {
      LoopbackClient c(port);  // full receives: the burst path
      c.send(large);
      ASSERT_TRUE(c.receive(large.size()) == large);
      c.shutdownSend();
      ASSERT_EQ(c.receiveAll(), "");
    }
    {
      LoopbackClient c(port);  // a reset: the receive fails
      c.send("abc");
      ASSERT_EQ(c.receive(3), "abc");
      c.resetOnClose();
    }
    {
      LoopbackClient c(port);  // connects and goes without a byte
      c.shutdownSend();
      ASSERT_EQ(c.receiveAll(), "");
    }
  });
}

std::string headers(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += "H" + std::to_string(i) + ": v\r\n";
  return lines;
}

TEST(Leaks, HttpEchoKeepsNothingPerConnection) {
  CountedServer server(ServingPolicy::Sequential, TcpServer::handlerType<MyRequestHandler>());
  const std::string body = block(100 * 1000);
  const std::string requests[] = {
      "GET /a/b?x=1&y=%20 HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n",
      "POST /form?q HTTP/1.0\r\nContent-Length: 12\r\n\r\nhello \xE4\xBD\xA0\xE5\xA5\xBD",
      "POST /big HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
      "POST /open HTTP/1.0\r\nContent-Length: -1\r\n\r\nto the end",
      "POST /none HTTP/1.0\r\n\r\n",                            // refused: no length
      "POST /bad HTTP/1.0\r\nContent-Length: 2\r\n\r\n\xFF\xFE",  // refused: not UTF-8
      "BREW /pot HTTP/1.0\r\n\r\n",                             // 501
      "GET / HTTP/2.0\r\n\r\n",                                 // 505
      "GET /h HTTP/1.0\r\n" + headers(101) + "\r\n",          // 431
      "GET /simple\r\n",                                        // a simple request
  };
  expectNothingKept(server, static_cast<int>(std::size(requests)) + 2, [&requests](std::uint16_t port) {
    for (const std::string& request : requests) {
      LoopbackClient c(port);
      c.send(request);
      c.shutdownSend();
      c.receiveAll();
      ASSERT_TRUE(c.ended()) << request.substr(0, 40);
    }
    {
      LoopbackClient c(port);  // reset inside the head
      c.send("GET /half HT");
      c.resetOnClose();
    }
    {
      LoopbackClient c(port);  // reset inside the body
      c.send("POST /p HTTP/1.0\r\nContent-Length: 100\r\n\r\nab");
      c.resetOnClose();
    }
  });
}

}  // namespace
