// Load and soak against the real program in a network namespace of its own. Every loop is
// bounded by a count and a time; figures go to the test output. The checks are exact counts
// of descriptors and threads. Resident memory is only printed: after connections close it
// measures the allocator's arenas and the cache of thread stacks, not live objects (the leak
// tests count those exactly).

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/ServerTest.h"
#include "support/TcpTable.h"

using testing_support::bodyOf;
using testing_support::eventually;
using testing_support::httpExchange;
using testing_support::kHttpPort;
using testing_support::kTcpPort;
using testing_support::LoopbackClient;
using testing_support::ServerProcess;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kConnections = 10000;
constexpr rlim_t kOpenFiles = kConnections + 200;
// Only ends a wait for a state that a sound server reaches in well under this.
constexpr std::chrono::milliseconds kPatience{120000};

long readNumber(const char* path) {
  std::ifstream in(path);
  long value = -1;
  in >> value;
  return value;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

/// The server holds no connection of the port, only its listener: a socket it still holds has
/// a descriptor (an inode), one it has closed has none.
bool holdsNoConnection(std::uint16_t port) {
  for (const testing_support::TcpSocket& s : testing_support::tcpSockets())
    if (s.localPort == port && s.state != testing_support::kListen && s.inode != "0") return false;
  return true;
}

/// A message of its own for each connection and round; some are longer than one server receive.
std::string message(int connection, int round) {
  std::string text = "connection " + std::to_string(connection) + " round " + std::to_string(round) + ":";
  std::size_t size = text.size() + static_cast<std::size_t>(connection * 37 + round * 11) % 3000;
  while (text.size() < size) text += static_cast<char>('!' + (text.size() * 7 + connection) % 94);
  return text;
}

class ManyConnections : public testing_support::ServerTest {
 protected:
  ServerProcess::Options serverOptions() const override {
    ServerProcess::Options options;
    options.openFiles = kOpenFiles;
    return options;
  }

  void SetUp() override {
    // Room for the connections on both ends and for a thread each in the server.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_max < kOpenFiles) GTEST_SKIP() << "descriptor hard limit " << files.rlim_max << " is too low";
    files.rlim_cur = kOpenFiles;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    rlimit tasks{};
    getrlimit(RLIMIT_NPROC, &tasks);
    if (geteuid() != 0 && tasks.rlim_cur < static_cast<rlim_t>(2 * kConnections))
      GTEST_SKIP() << "ulimit -u " << tasks.rlim_cur << " is too low";
    if (readNumber("/proc/sys/kernel/threads-max") < 2 * kConnections) GTEST_SKIP() << "threads-max too low";
    if (readNumber("/proc/sys/kernel/pid_max") < 2 * kConnections) GTEST_SKIP() << "pid_max too low";
    if (readNumber("/proc/sys/vm/max_map_count") < 3 * kConnections) GTEST_SKIP() << "max_map_count too low";
    testing_support::ServerTest::SetUp();
  }
};

TEST_F(ManyConnections, TenThousandEchoConnectionsOpenAtOnce) {
  const long threadsBefore = server().threads();
  const long filesBefore = server().openFiles();
  const auto deadline = Clock::now() + std::chrono::minutes(5);
  std::vector<long> rss = {server().residentKiB()};

  // Three times over, so a count that drifts from one cycle to the next shows.
  constexpr int kCycles = 3;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    auto start = Clock::now();
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < kConnections && Clock::now() < deadline; ++i) {
      clients.push_back(std::make_unique<LoopbackClient>(kTcpPort));
      std::string text = message(i, 2 * cycle);
      clients.back()->send(text);
      ASSERT_EQ(clients.back()->receive(text.size()), text) << "connection " << i;
    }
    ASSERT_EQ(clients.size(), static_cast<std::size_t>(kConnections)) << "time ran out while connecting";
    double openSeconds = secondsSince(start);
    EXPECT_EQ(server().threads(), threadsBefore + kConnections);
    EXPECT_EQ(server().openFiles(), filesBefore + kConnections);
    rss.push_back(server().residentKiB());

    // All at once: every connection sends before any reads.
    start = Clock::now();
    for (int i = 0; i < kConnections; ++i) clients[i]->send(message(i, 2 * cycle + 1));
    for (int i = 0; i < kConnections && Clock::now() < deadline; ++i) {
      std::string text = message(i, 2 * cycle + 1);
      ASSERT_EQ(clients[i]->receive(text.size()), text) << "connection " << i;
    }
    double echoSeconds = secondsSince(start);

    clients.clear();
    EXPECT_TRUE(eventually([&] { return server().threads() == threadsBefore; }, kPatience)) << server().threads();
    EXPECT_TRUE(eventually([&] { return server().openFiles() == filesBefore; }, kPatience)) << server().openFiles();
    rss.push_back(server().residentKiB());
    std::printf("%d connections: opened and echoed one by one in %.1f s, echoed all at once in %.1f s\n",
                kConnections, openSeconds, echoSeconds);
  }
  std::printf("server RSS (KiB, for information) at start, then with all open and after, cycle by cycle:");
  for (long kib : rss) std::printf(" %ld", kib);
  std::printf("\n");
  expectServing("ten thousand connections");
}

class SequentialRequests : public testing_support::ServerTest {
 protected:
  ServerProcess::Options serverOptions() const override {
    ServerProcess::Options options;
    options.keepLog = false;
    return options;
  }
};

/// One request of the mix: even ones GET, odd ones POST a body; true when the echo is exact.
bool exchange(int i) {
  std::string path = "/soak/" + std::to_string(i);
  if (i % 2 == 0) {
    std::string query = "n=" + std::to_string(i);
    return bodyOf(httpExchange("GET " + path + "?" + query + " HTTP/1.0\r\n\r\n")) ==
           "Your Path: " + path + "\r\nYour Data: " + query + "\r\n";
  }
  std::string body = "body " + std::to_string(i) + " \xE4\xBD\xA0\xE5\xA5\xBD";
  return bodyOf(httpExchange("POST " + path + "?x HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body)) == "Your Path: " + path + "\r\nYour Data: " + body + "\r\n";
}

TEST_F(SequentialRequests, ManyRequestsLeaveDescriptorsAndThreadsWhereTheyWere) {
  const char* wanted = std::getenv("ECHO_SOAK_HTTP_REQUESTS");
  const int requests = wanted ? std::atoi(wanted) : 200000;
  const auto deadline = Clock::now() + std::chrono::minutes(15);

  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(exchange(i)) << "warm-up request " << i;
  // The client has its answer a moment before the server closes its end.
  ASSERT_TRUE(eventually([] { return holdsNoConnection(kHttpPort); }, kPatience)) << "the warm-up's last connection";
  const long threadsBefore = server().threads();
  const long filesBefore = server().openFiles();
  const long rssBefore = server().residentKiB();

  auto start = Clock::now();
  int done = 0;
  for (; done < requests && Clock::now() < deadline; ++done) ASSERT_TRUE(exchange(done)) << "request " << done;
  double seconds = secondsSince(start);
  ASSERT_EQ(done, requests) << "time ran out";

  // The last connection is over once its socket is closed.
  EXPECT_TRUE(eventually([&] { return server().openFiles() == filesBefore; }, kPatience)) << server().openFiles();
  EXPECT_EQ(server().threads(), threadsBefore);
  std::printf("%d sequential requests in %.1f s (%.0f a second); %ld descriptors and %ld threads before, "
              "%ld and %ld after; server RSS (for information) %ld KiB before, %ld KiB after\n",
              requests, seconds, requests / seconds, filesBefore, threadsBefore, server().openFiles(),
              server().threads(), rssBefore, server().residentKiB());
  expectServing("many requests");
}

}  // namespace
