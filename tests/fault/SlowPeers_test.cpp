// Connections that stall the sequential HTTP service: each is given up once another client
// waits, and that client is answered; connections that send nothing, or end without a byte,
// hold nobody up and make nobody give way. The times are printed, not asserted; the waits only
// stop a hang.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp/SequentialTurns.h"
#include "support/ServerTest.h"

using testing_support::bodyOf;
using testing_support::eventually;
using testing_support::kHttpPort;
using testing_support::LoopbackClient;

namespace {

// Only ends a wait for what a sound server does at once.
constexpr std::chrono::seconds kPatience{60};

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

/// A client that sends its head a byte every 20 ms from a thread of its own: never silent
/// for a second, never done. The thread stops at stop(), when a send fails, or after a minute.
class TricklingClient {
 public:
  explicit TricklingClient(const std::string& start) : client_(kHttpPort) {
    client_.send(start);
    thread_ = std::thread([this] {
      for (int i = 0; i < 3000 && !stopping_; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!client_.trySend("a", std::chrono::seconds(1))) return;
      }
    });
  }
  ~TricklingClient() { stop(); }
  TricklingClient(const TricklingClient&) = delete;
  TricklingClient& operator=(const TricklingClient&) = delete;

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  /// The connection; its port at any time, what it received only once stopped.
  LoopbackClient& client() { return client_; }

 private:
  LoopbackClient client_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class SlowPeers : public testing_support::ServerTest {
 protected:
  /// Another client's GET, answered while the slow one holds the service; prints how long it took.
  void expectWaitingClientAnswered(const char* behind) {
    auto start = std::chrono::steady_clock::now();
    std::string response = testing_support::httpExchange("GET /waiting HTTP/1.0\r\n\r\n", std::chrono::seconds(30));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("waiting client answered after %.2f s behind %s\n", seconds, behind);
    EXPECT_EQ(bodyOf(response), "Your Path: /waiting\r\nYour Data: \r\n") << server().describe();
  }

  /// The slow client's connection was ended, and the console said so in one line naming it.
  void expectGivenUp(LoopbackClient& slow, const char* why) {
    std::string line = "gave up 127.0.0.1:" + std::to_string(slow.localPort()) + ", ";
    ASSERT_TRUE(server().waitForOutput(line, kPatience)) << server().describe();
    std::string out = server().out();
    std::string said = out.substr(out.find(line));
    EXPECT_EQ(said.substr(0, said.find('\n')).find(why), line.size()) << said;
    slow.receiveAll(kPatience);
    EXPECT_TRUE(slow.ended()) << describe(slow.end());
  }
};

TEST_F(SlowPeers, SilentConnectionHoldsNobodyUpAndIsServedWhenItSends) {
  // Not taken from the listen queue before its first bytes (a browser's spare connection):
  // the client behind it is answered at once, and it is not given up for its silence.
  LoopbackClient silent(kHttpPort);
  expectWaitingClientAnswered("a connection that sends nothing");
  silent.send("GET /late HTTP/1.0\r\n\r\n");
  EXPECT_EQ(bodyOf(silent.receiveAll(std::chrono::seconds(30))), "Your Path: /late\r\nYour Data: \r\n")
      << server().describe();
  EXPECT_EQ(server().out().find("gave up"), std::string::npos) << server().describe();
}

TEST_F(SlowPeers, ProbesThatConnectAndCloseMakeNobodyGiveWay) {
  // A person typing into nc, while health checks connect and close (or reset) every half second.
  LoopbackClient typist(kHttpPort);
  ASSERT_TRUE(typist.trySend("GET /typist HTTP/1.0\r\n"));
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    LoopbackClient probe(kHttpPort);
    if (i % 2 == 1) probe.resetOnClose();
  }
  ASSERT_TRUE(typist.trySend("\r\n"));
  EXPECT_EQ(bodyOf(typist.receiveAll(std::chrono::seconds(30))), "Your Path: /typist\r\nYour Data: \r\n")
      << server().describe();
  expectServing("ten probes");
  EXPECT_EQ(server().out().find("gave up"), std::string::npos) << server().describe();
}

TEST_F(SlowPeers, IdleConnectionAloneIsKeptAsLongAsItLikes) {
  LoopbackClient typist(kHttpPort);  // a person at nc, slower than any limit, with nobody waiting
  ASSERT_TRUE(typist.trySend("GET /typed"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE(typist.trySend(" HTTP/1.0\r\n\r\n"));
  std::string response = typist.receiveAll(kPatience);
  EXPECT_EQ(describe(typist.end()), std::string("orderly end"));
  EXPECT_EQ(bodyOf(response), "Your Path: /typed\r\nYour Data: \r\n");
}

TEST_F(SlowPeers, ConnectionStoppedMidBodyGivesWayToAWaitingClient) {
  LoopbackClient stopped(kHttpPort);
  ASSERT_TRUE(stopped.trySend("POST /half HTTP/1.0\r\nContent-Length: 1000\r\n\r\nonly a part"));
  expectWaitingClientAnswered("a POST that stopped in the middle of its body");
  expectGivenUp(stopped, "sent nothing");
}

TEST_F(SlowPeers, ConnectionNotReadingItsResponseGivesWayToAWaitingClient) {
  const std::string body(32 << 20, 'r');  // its echo is far more than the socket buffers hold
  LoopbackClient nonReader(kHttpPort);
  ASSERT_TRUE(nonReader.trySend("POST /unread HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body));
  expectWaitingClientAnswered("a connection that never reads its response");
  std::string line = "gave up 127.0.0.1:" + std::to_string(nonReader.localPort()) + ", took nothing";
  EXPECT_TRUE(server().waitForOutput(line, kPatience)) << server().describe();
}

TEST_F(SlowPeers, ProbesDuringAGiveUpWindowAreClosedAtOnce) {
  // T trickles its head, so it is given up by the time limit, not for silence, once W waits.
  // Meanwhile probes come one after another and end without a byte: each is taken from the
  // listener and closed, without a word, while T is still served.
  const long idle = server().openFiles();
  TricklingClient trickling("GET /trickle HTTP/1.0\r\nX-Trickle: ");
  const std::string tricklingPort = std::to_string(trickling.client().localPort());
  ASSERT_TRUE(eventually([&] { return server().openFiles() == idle + 1; }, kPatience)) << server().describe();
  LoopbackClient waiting(kHttpPort);
  waiting.send("GET /waiting HTTP/1.0\r\n\r\n");
  waiting.shutdownSend();
  ASSERT_TRUE(eventually([&] { return server().openFiles() == idle + 2; }, kPatience)) << server().describe();
  const std::string before = server().out();

  // When a probe sees its end, the server has closed it, and its descriptors tell at once
  // (console lines come a few milliseconds late) whether T is still served and W still held.
  auto turnUnderWay = [&] {
    return server().openFiles() == idle + 2 && server().out().find("gave up") == std::string::npos;
  };
  constexpr int kProbes = 20;
  int lateProbe = 0;  // the first that ended only once T's turn was over
  double longestConnectMs = 0, connectsMs = 0;
  for (int i = 1; i <= kProbes; ++i) {
    auto start = std::chrono::steady_clock::now();
    LoopbackClient probe(kHttpPort);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    longestConnectMs = std::max(longestConnectMs, ms);
    connectsMs += ms;
    probe.shutdownSend();
    EXPECT_EQ(probe.receiveAll(kPatience), "") << "probe " << i;
    EXPECT_EQ(describe(probe.end()), std::string("orderly end")) << "probe " << i;
    if (lateProbe == 0 && !turnUnderWay()) lateProbe = i;
  }
  std::printf("%d probes connected in %.1f ms, the longest in %.1f ms\n", kProbes, connectsMs, longestConnectMs);
  EXPECT_EQ(lateProbe, 0) << "probe " << lateProbe << " ended only after the trickling client's turn\n"
                          << server().describe();

  EXPECT_EQ(bodyOf(waiting.receiveAll(kPatience)), "Your Path: /waiting\r\nYour Data: \r\n") << server().describe();
  trickling.stop();
  const char why[] = "its request not complete 5 s after another client came";
  expectGivenUp(trickling.client(), why);
  const std::string givenUp = "gave up 127.0.0.1:" + tricklingPort + ", " + why + "\n";
  EXPECT_EQ(server().out().substr(before.size()), givenUp) << "the only console line since W came";
}

/// A GET behind a number of connections that are open and send nothing (browsers' spare
/// connections, a scanner): it is answered at once; the oldest silent ones are given up only
/// to make room for newer connections once as many as are held wait.
class SilentConnections : public testing_support::ServerTest, public testing::WithParamInterface<int> {};

TEST_P(SilentConnections, HoldNobodyUp) {
  const int silentCount = GetParam();
  std::vector<LoopbackClient> silent;
  for (int i = 0; i < silentCount; ++i) silent.emplace_back(kHttpPort);
  auto start = std::chrono::steady_clock::now();
  std::string response = testing_support::httpExchange("GET /behind HTTP/1.0\r\n\r\n", std::chrono::seconds(30));
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("GET behind %d silent connections answered after %.1f ms\n", silentCount, ms);
  EXPECT_EQ(bodyOf(response), "Your Path: /behind\r\nYour Data: \r\n") << server().describe();

  // Every connection was taken in the order it came, the GET last: each one past those held
  // gave up the oldest silent one.
  const int held = static_cast<int>(net::SequentialTurns::kMaxHeld);
  const int givenUp = std::max(0, silentCount + 1 - held);
  if (givenUp > 0) {
    ASSERT_TRUE(server().waitForOutput("gave up", std::chrono::seconds(5))) << server().describe();
    ASSERT_TRUE(eventually([&] { return count(server().out(), "gave up") >= givenUp; }, std::chrono::seconds(5)));
  }
  EXPECT_EQ(count(server().out(), ", sent nothing while " + std::to_string(held) + " connections waited"), givenUp)
      << server().describe();
  for (int i = 0; i < givenUp; ++i) {
    silent[i].receiveAll(std::chrono::seconds(5));
    EXPECT_TRUE(silent[i].ended()) << "silent connection " << i;
  }
  for (int i = givenUp; i < silentCount; ++i) EXPECT_EQ(silent[i].receive(1, std::chrono::milliseconds(0)), "");
}

INSTANTIATE_TEST_SUITE_P(SlowPeers, SilentConnections, testing::Values(4, 8, 20, 40));

}  // namespace
