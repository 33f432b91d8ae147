// Exact leak checks: an in-process server on an OS-chosen loopback port serves many
// connections of every kind, and afterwards the heap blocks and bytes held through operator
// new, the open descriptors and the threads are exactly what they were before. Warm-up
// rounds run first, so caches filled once (per-thread buffers, time stamps, time-zone data)
// are part of the starting point.

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "http_echo/MyRequestHandler.h"
#include "leak/HeapCounter.h"
#include "net/tcp/TcpServer.h"
#include "support/CaptureConsole.h"
#include "support/Eventually.h"
#include "support/LoopbackClient.h"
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

/// Entries of a directory, read without operator new so counting does not disturb the count.
long entriesOf(const char* path) {
  DIR* dir = ::opendir(path);
  if (!dir) return -1;
  long n = 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n;
}

struct Held {
  HeapCounter::Live heap;
  long descriptors = 0;
  long threads = 0;
  bool operator==(const Held& o) const { return heap == o.heap && descriptors == o.descriptors && threads == o.threads; }
};

Held held() { return {HeapCounter::live(), entriesOf("/proc/self/fd"), entriesOf("/proc/self/task")}; }

std::string describe(const Held& h) {
  return std::to_string(h.heap.blocks) + " heap blocks of " + std::to_string(h.heap.bytes) + " bytes, " +
         std::to_string(h.descriptors) + " descriptors, " + std::to_string(h.threads) + " threads";
}

/// Runs rounds of connections, warm-up first, and checks the process ends where it began.
void expectNothingKept(const RunningServer& server, const std::function<void(std::uint16_t)>& round) {
  CaptureConsole console;  // before the starting point: the capture holds memory of its own
  const Held idle = held();
  for (int i = 0; i < kWarmUpRounds; ++i) round(server.port());
  // Every connection is over once its socket is closed and its thread, if any, has ended.
  if (!eventually([&] {
        Held now = held();
        return now.descriptors == idle.descriptors && now.threads == idle.threads;
      }, kPatience)) {
    console.stop();
    FAIL() << "the warm-up connections never ended: " << describe(held()) << "; before them: " << describe(idle);
  }
  const Held start = held();
  for (int i = 0; i < kRounds; ++i) round(server.port());
  eventually([&] { return held() == start; }, kPatience);
  const Held end = held();
  console.stop();
  std::printf("idle:  %s\nstart: %s\nend:   %s\n", describe(idle).c_str(), describe(start).c_str(),
              describe(end).c_str());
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
  RunningServer server(ServingPolicy::ThreadPerConnection, TcpServer::handlerType<MyHandler>());
  const std::string large = block(64 * 1024);
  expectNothingKept(server, [&large](std::uint16_t port) {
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
  RunningServer server(ServingPolicy::Sequential, TcpServer::handlerType<MyRequestHandler>());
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
  expectNothingKept(server, [&requests](std::uint16_t port) {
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
