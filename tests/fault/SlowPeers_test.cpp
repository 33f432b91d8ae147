// Connections that stall the sequential HTTP service: each is given up once another client
// waits, and that client is answered; connections that send nothing, or end without a byte,
// hold nobody up and make nobody give way. The README's limits are pinned from both sides,
// from the event that starts their count to the server's line; other times are printed.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/ServerTest.h"
#include "support/TcpTable.h"

using testing_support::bodyOf;
using testing_support::eventually;
using testing_support::kHttpPort;
using testing_support::LoopbackClient;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Only ends a wait for what a sound server does at once.
constexpr std::chrono::seconds kPatience{60};
// A limit measured from before the event that starts it is never short of it but for the
// clocks' granularity, and late by what a loaded machine lags, far less than this.
constexpr milliseconds kClockSlack{20};
constexpr milliseconds kLate{4000};

double secondsOf(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

/// The server's side of the client connection from port, while the system lists it.
std::optional<testing_support::TcpSocket> serverSideOf(std::uint16_t port) {
  for (const testing_support::TcpSocket& s : testing_support::tcpSockets())
    if (s.localPort == kHttpPort && s.remotePort == port) return s;
  return std::nullopt;
}
constexpr int kEstablished = 0x01;  // its state in /proc/net/tcp

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

/// A client that sends its start, then nothing more, or (Trickle) a byte every 20 ms from a
/// thread of its own: never silent for a second, never done. The thread stops at stop(), when
/// a send fails, or after a minute.
class SlowClient {
 public:
  enum class Then { Nothing, Trickle };
  SlowClient(const std::string& start, Then then) : client_(kHttpPort) {
    client_.send(start);
    if (then == Then::Nothing) return;
    thread_ = std::thread([this] {
      for (int i = 0; i < 3000 && !stopping_; ++i) {
        std::this_thread::sleep_for(milliseconds(20));
        if (!client_.trySend("a", std::chrono::seconds(1))) return;
      }
    });
  }
  ~SlowClient() { stop(); }
  SlowClient(const SlowClient&) = delete;
  SlowClient& operator=(const SlowClient&) = delete;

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

TEST_F(SlowPeers, StalledConnectionIsGivenUpAtTheReadmesTimesOnceAnotherClientCame) {
  // Each count starts when the other client came: timed from before its connect to the line
  // that names the stalled one, a limit is never short, and late only by the machine's lag.
  auto maxOf = [](const char* path) {
    std::ifstream sizes(path);
    std::size_t least = 0, usual = 0, most = 0;
    sizes >> least >> usual >> most;
    return most;
  };
  // An echo that the client's receive buffer and the server's send buffer cannot hold.
  const std::size_t bodySize =
      std::max<std::size_t>(32 << 20, maxOf("/proc/sys/net/ipv4/tcp_rmem") + maxOf("/proc/sys/net/ipv4/tcp_wmem") +
                                          (4 << 20));
  const std::string unread =
      "POST /unread HTTP/1.0\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n" + std::string(bodySize, 'r');
  const struct {
    const char* label;
    std::string start;
    SlowClient::Then then;
    milliseconds limit;
    const char* why;
  } cases[] = {
      {"silent in the middle of its head", "GET /silent HTTP/1.0\r\n", SlowClient::Then::Nothing, milliseconds(1000),
       "sent nothing for 1 s while another client waited"},
      {"taking none of its response", unread, SlowClient::Then::Nothing, milliseconds(1000),
       "took nothing for 1 s while another client waited"},
      {"trickling its head, never silent for a second", "GET /trickle HTTP/1.0\r\nX-Trickle: ",
       SlowClient::Then::Trickle, milliseconds(5000), "its request not complete 5 s after another client came"},
  };
  const long idle = server().openFiles();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SlowClient slow(c.start, c.then);
    const std::uint16_t port = slow.client().localPort();
    // Served, and what it sent read, before the other client comes.
    ASSERT_TRUE(eventually(
        [&] {
          auto s = serverSideOf(port);
          return server().openFiles() == idle + 1 && s && s->unread == 0;
        },
        kPatience))
        << server().describe();

    const auto came = Clock::now();
    LoopbackClient waiting(kHttpPort);
    waiting.send("GET /waiting HTTP/1.0\r\n\r\n");
    const std::string line = "gave up 127.0.0.1:" + std::to_string(port) + ", ";
    const bool said = server().waitForOutput(line, c.limit + kLate);
    const auto after = Clock::now() - came;
    std::printf("%s: given up %.3f s after another client came\n", c.label, secondsOf(after));
    ASSERT_TRUE(said) << "not given up " << secondsOf(c.limit + kLate) << " s after another client came\n"
                      << server().describe();
    EXPECT_GE(after, c.limit - kClockSlack) << "given up early";
    const std::string out = server().out();
    const std::string told = out.substr(out.find(line));
    EXPECT_EQ(told.substr(0, told.find('\n')), line + c.why);

    EXPECT_EQ(bodyOf(waiting.receiveAll(kPatience)), "Your Path: /waiting\r\nYour Data: \r\n") << server().describe();
    slow.stop();
    slow.client().receiveAll(kPatience);
    EXPECT_TRUE(slow.client().ended()) << describe(slow.client().end());
    ASSERT_TRUE(eventually([&] { return server().openFiles() == idle; }, kPatience)) << server().describe();
  }
}

TEST_F(SlowPeers, ProbesDuringAGiveUpWindowAreClosedAtOnce) {
  // T trickles its head, so it is given up by the time limit, not for silence, once W waits.
  // Meanwhile probes come one after another and end without a byte: each is taken from the
  // listener and closed, without a word, while T is still served.
  const long idle = server().openFiles();
  SlowClient trickling("GET /trickle HTTP/1.0\r\nX-Trickle: ", SlowClient::Then::Trickle);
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
/// connections, a scanner): it is answered at once. The program holds 32 connections it has not
/// served: once that many are held, each newer one makes the oldest silent one give up its
/// place; the others stay held, and each is served once it speaks.
class SilentConnections : public testing_support::ServerTest, public testing::WithParamInterface<int> {};

TEST_P(SilentConnections, HoldNobodyUp) {
  constexpr int kHeld = 32;  // the README's
  const int silentCount = GetParam();
  const long idle = server().openFiles();
  std::vector<LoopbackClient> silent;
  for (int i = 0; i < silentCount; ++i) silent.emplace_back(kHttpPort);
  auto start = Clock::now();
  std::string response = testing_support::httpExchange("GET /behind HTTP/1.0\r\n\r\n", std::chrono::seconds(30));
  std::printf("GET behind %d silent connections answered after %.1f ms\n", silentCount,
              1000 * secondsOf(Clock::now() - start));
  EXPECT_EQ(bodyOf(response), "Your Path: /behind\r\nYour Data: \r\n") << server().describe();

  // Every connection was taken in the order it came, the GET last: each one past those held
  // gave up the oldest silent one, all before the GET was served. Console lines are written in
  // the order they were made, so once its access line shows, so has every one of those.
  const int givenUp = std::max(0, silentCount + 1 - kHeld);
  ASSERT_TRUE(eventually([&] { return server().err().find("\"GET /behind HTTP/1.0\"") != std::string::npos; },
                         kPatience))
      << server().describe();
  EXPECT_EQ(count(server().out(), "gave up"), givenUp) << server().describe();
  for (int i = 0; i < givenUp; ++i) {
    SCOPED_TRACE("silent connection " + std::to_string(i) + ", given up");
    const int told = count(server().out(), "gave up 127.0.0.1:" + std::to_string(silent[i].localPort()) +
                                               ", sent nothing while 32 connections waited\n");
    EXPECT_EQ(told, 1) << server().describe();
    if (told == 0) continue;  // still held: its end would never come
    silent[i].receiveAll(kPatience);
    EXPECT_TRUE(silent[i].ended());
  }

  // The others are held, a state: open at both ends, their descriptors the server's only ones
  // beyond its own, and each is answered once it speaks.
  EXPECT_TRUE(eventually([&] { return server().openFiles() == idle + (silentCount - givenUp); }, kPatience))
      << server().openFiles() - idle << " descriptors beyond its own\n"
      << server().describe();
  for (int i = givenUp; i < silentCount; ++i) {
    SCOPED_TRACE("silent connection " + std::to_string(i) + ", held");
    EXPECT_EQ(silent[i].receive(1, milliseconds(0)), "");
    EXPECT_FALSE(silent[i].ended()) << describe(silent[i].end());
    auto serverSide = serverSideOf(silent[i].localPort());
    EXPECT_TRUE(serverSide && serverSide->state == kEstablished);
  }
  for (int i = givenUp; i < silentCount; ++i) {
    SCOPED_TRACE("silent connection " + std::to_string(i) + ", served");
    silent[i].send("GET /held?" + std::to_string(i) + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(bodyOf(silent[i].receiveAll(kPatience)), "Your Path: /held\r\nYour Data: " + std::to_string(i) + "\r\n")
        << server().describe();
  }
  EXPECT_EQ(count(server().out(), "gave up"), givenUp) << server().describe();
}

INSTANTIATE_TEST_SUITE_P(SlowPeers, SilentConnections, testing::Values(4, 8, 20, 31, 32, 40));

}  // namespace
