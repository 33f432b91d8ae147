// A sequential server's turns against real loopback peers: the connections held before they
// are served, and the listener watched through every wait, failed accepts included.

#include "net/tcp/SequentialTurns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/os/NetError.h"
#include "ServerErrors.h"  // tests/support/linux or windows
#include "ClientCalls.h"
#include "support/CaptureConsole.h"
#include "support/LoopbackClient.h"

using net::SequentialTurns;
using testing_support::CaptureConsole;
using testing_support::LoopbackClient;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeld = 32;  // the README's: connections held unserved at most

/// Accepts that fail on demand: a shortage leaves the connection queued, as the system does;
/// any other failure takes its connection with it. Every call is recorded; pauses are counted,
/// not slept.
struct ScriptedAccepts {
  struct Call {
    Clock::time_point at;
    int failedWith;  // 0: a connection taken, or none was queued
  };
  std::vector<int> failures;  ///< the codes the next accepts fail with, first first
  std::vector<Call> calls;
  int pauses = 0;

  SequentialTurns::Acceptor acceptor() {
    return [this](net::platform::socket_t listener, std::string& address, std::uint16_t& port) {
      int code = 0;
      if (!failures.empty()) {
        code = failures.front();
        failures.erase(failures.begin());
      }
      calls.push_back({Clock::now(), code});
      if (code != 0 && net::platform::acceptRetry(code) == net::platform::AcceptRetry::AfterPause) {
        testing_support::setLastError(code);
        return net::platform::kInvalidSocket;
      }
      net::platform::socket_t s = net::platform::acceptConnection(listener, address, port);
      if (code == 0 || s == net::platform::kInvalidSocket) return s;
      net::platform::closeSocket(s);
      testing_support::setLastError(code);
      return net::platform::kInvalidSocket;
    };
  }
  SequentialTurns::Pause pause() {
    return [this](unsigned) { ++pauses; };
  }
};

struct Turns {
  /// Takes the next connection from the listen queue into the held ones, bypassing the turns;
  /// with sent, once what its client sent has come. Windows fails the accept of a connection
  /// reset while it was queued: that one is gone already.
  void acceptOne(bool sent = false) {
    net::Peer peer;
    net::Socket s(net::platform::acceptConnection(listener.native(), peer.address, peer.port));
    if (sent) {
      EXPECT_EQ(net::platform::waitReady(s.native(), false, 30000), 1);
    }
    if (s.valid()) turns.add(std::move(s), std::move(peer));
  }
  /// Waits for the next client's turn; its port.
  std::uint16_t serveNext() {
    for (int i = 0; i < 1000; ++i)
      if (turns.next()) return turns.servedPeer().port;
    ADD_FAILURE() << "no turn came";
    return 0;
  }
  /// Waits, half a minute at most, until a connection held has spoken, then serves the first
  /// that did and ends its turn; its port, or 0 when none spoke (none is held that could).
  std::uint16_t serveSpoken() {
    for (int i = 0; i < 30 && !turns.clientWaits(); ++i) turns.waitWith(net::platform::kInvalidSocket, false, 1000);
    if (!turns.clientWaits()) {
      ADD_FAILURE() << "no connection held has spoken";
      return 0;
    }
    EXPECT_TRUE(turns.next());
    const std::uint16_t port = turns.servedPeer().port;
    turns.endTurn();
    return port;
  }
  /// Each client is still held, a state: open, and served once it speaks, in turn.
  void expectHeld(std::vector<LoopbackClient>& clients, std::size_t from = 0) {
    for (std::size_t i = from; i < clients.size(); ++i) {
      SCOPED_TRACE("connection " + std::to_string(i) + " held");
      EXPECT_EQ(clients[i].receive(1, std::chrono::milliseconds(0)), "");
      EXPECT_FALSE(clients[i].ended());
      if (clients[i].ended()) continue;  // not held: nothing to serve
      clients[i].send("G");
      EXPECT_EQ(serveSpoken(), clients[i].localPort());
    }
  }

  net::Socket listener = net::Socket::listenTcp("127.0.0.1", 0, 5);
  ScriptedAccepts accepts;
  SequentialTurns turns{listener.native(), accepts.acceptor(), accepts.pause()};
};

TEST(SequentialTurns, ClientsAreServedInTheOrderTheyCameOnceTheySpeak) {
  Turns t;
  LoopbackClient spare(t.listener.localPort());  // a browser's spare connection
  LoopbackClient first(t.listener.localPort());
  LoopbackClient second(t.listener.localPort());
  second.send("GET / HTTP/1.0\r\n\r\n");  // the second speaks first
  first.send("G");
  for (bool sent : {false, true, true}) t.acceptOne(sent);
  EXPECT_EQ(t.serveNext(), first.localPort());
  t.turns.endTurn();
  EXPECT_EQ(t.serveNext(), second.localPort());
  t.turns.endTurn();
  EXPECT_FALSE(t.turns.clientWaits());  // the spare one has said nothing
  EXPECT_FALSE(t.turns.empty());

  spare.send("GET /late HTTP/1.0\r\n\r\n");
  EXPECT_EQ(t.serveNext(), spare.localPort());
  EXPECT_TRUE(t.turns.empty());
}

TEST(SequentialTurns, ConnectionWithNoneHeldIsServedAtOnce) {
  // Nothing to tell it from: it is served without a look at it first.
  Turns t;
  LoopbackClient silent(t.listener.localPort());
  ASSERT_TRUE(t.turns.next());
  EXPECT_EQ(t.turns.servedPeer().port, silent.localPort());
  EXPECT_TRUE(t.turns.empty());
}

TEST(SequentialTurns, ConnectionsThatEndOrResetWithoutAByteAreDropped) {
  Turns t;
  {
    LoopbackClient probe(t.listener.localPort());
    probe.shutdownSend();
    LoopbackClient resetProbe(t.listener.localPort());
    resetProbe.resetOnClose();
    resetProbe.close();
    LoopbackClient silentThenGone(t.listener.localPort());
    for (int i = 0; i < 3; ++i) t.acceptOne();
  }  // the one that was silent when taken now ends too
  for (int i = 0; i < 100 && !t.turns.empty(); ++i) EXPECT_FALSE(t.turns.next());
  EXPECT_TRUE(t.turns.empty());
}

TEST(SequentialTurns, TheOldestSilentOneMakesRoomWhenAllPlacesAreTaken) {
  CaptureConsole console;
  Turns t;
  std::vector<LoopbackClient> silent;
  LoopbackClient client(t.listener.localPort());
  client.send("G");
  t.acceptOne(true);
  ASSERT_TRUE(t.turns.clientWaits());
  for (std::size_t i = 0; i < kHeld; ++i) {
    silent.emplace_back(t.listener.localPort());
    t.acceptOne();
  }
  // The first silent one was given up for the last; the client keeps its place.
  silent.front().receiveAll(std::chrono::seconds(10));
  EXPECT_TRUE(silent.front().ended());
  EXPECT_EQ(t.serveNext(), client.localPort());
  t.turns.endTurn();
  t.expectHeld(silent, 1);
  EXPECT_TRUE(t.turns.empty());
  console.stop();
  EXPECT_EQ(console.out, "gave up 127.0.0.1:" + std::to_string(silent.front().localPort()) +
                             ", sent nothing while 32 connections waited\n");
}

TEST(SequentialTurns, NoConnectionIsTakenPastTheBoundWhenTheLastSilentOneSpeaks) {
  // Every place but one is a client's; the silent one speaks as another connection comes, and
  // one wait sees both: the newcomer stays in the listen queue until a place is free.
  Turns t;
  std::vector<LoopbackClient> held;
  for (std::size_t i = 0; i + 1 < kHeld; ++i) {
    held.emplace_back(t.listener.localPort());
    held.back().send("G");
    t.acceptOne(true);
  }
  held.emplace_back(t.listener.localPort());
  t.acceptOne();
  held.back().send("G");
  LoopbackClient newcomer(t.listener.localPort());
  t.turns.waitWith(net::platform::kInvalidSocket, false, -1);
  ASSERT_TRUE(t.accepts.calls.empty()) << "a connection was taken with every place a client's";
  EXPECT_EQ(t.serveNext(), held.front().localPort());
  t.turns.endTurn();
  t.turns.waitWith(net::platform::kInvalidSocket, false, 30000);  // a place is free
  EXPECT_EQ(t.accepts.calls.size(), 1u);
}

TEST(SequentialTurns, AConnectionThatStepsAsideIsTheOldest) {
  // The one served before it spoke came before every one held: when the places run out it is
  // the silent one given up, whether they ran out before it stepped aside or after.
  for (std::size_t heldBefore : {std::size_t{1}, kHeld}) {
    SCOPED_TRACE(std::to_string(heldBefore) + " held before it stepped aside");
    CaptureConsole console;
    Turns t;
    LoopbackClient early(t.listener.localPort());
    ASSERT_TRUE(t.turns.next());
    std::vector<LoopbackClient> silent;
    for (std::size_t i = 0; i < kHeld; ++i) {
      if (i == heldBefore) t.turns.stepAside();
      silent.emplace_back(t.listener.localPort());
      t.acceptOne();
    }
    if (heldBefore == kHeld) t.turns.stepAside();
    early.receiveAll(std::chrono::seconds(10));
    EXPECT_TRUE(early.ended());
    t.expectHeld(silent);
    EXPECT_TRUE(t.turns.empty());
    console.stop();
    EXPECT_EQ(console.out, "gave up 127.0.0.1:" + std::to_string(early.localPort()) +
                               ", sent nothing while 32 connections waited\n");
  }
}

TEST(SequentialTurns, ShortageDuringATurnIsReportedOnceAndTheListenerWatchedAgain) {
  // The served connection waits for its peer while a client connects and descriptors are
  // short: the accept fails again and again, and the client is taken in the same turn once
  // they are back. Between two tries the listener rests, so the wait does not spin on it.
  CaptureConsole console;
  Turns t;
  LoopbackClient served(t.listener.localPort());
  ASSERT_TRUE(t.turns.next());
  const testing_support::AcceptFailure shortage = testing_support::acceptFailures().back();
  t.accepts.failures.assign(4, shortage.code);
  LoopbackClient client(t.listener.localPort());
  client.send("GET / HTTP/1.0\r\n\r\n");
  for (int i = 0; i < 1000 && !t.turns.clientWaits(); ++i)
    EXPECT_FALSE(t.turns.waitWith(t.turns.served().native(), false, -1));
  EXPECT_TRUE(t.turns.clientWaits());
  console.stop();
  ASSERT_EQ(t.accepts.calls.size(), 1u + 5u);  // the served one's, then the client's five
  for (std::size_t i = 2; i < t.accepts.calls.size(); ++i)
    EXPECT_GE(t.accepts.calls[i].at - t.accepts.calls[i - 1].at, std::chrono::milliseconds(100));  // the README's pause
  EXPECT_EQ(t.accepts.pauses, 0);  // the turn's wait rested; nobody slept
  EXPECT_EQ(console.out, shortage.report + "\n");
}

TEST(SequentialTurns, EveryRunOfTheSameFailureIsReportedOnceWhereverTheAcceptWasMade) {
  // The accept loop's own accepts and those of a turn's wait make one sequence.
  CaptureConsole console;
  Turns t;
  const std::vector<testing_support::AcceptFailure> all = testing_support::acceptFailures();
  const int lost = all.front().code;     // took its connection with it
  const int shortage = all.back().code;  // left it queued
  const std::string lostLine = all.front().report + "\n";
  const std::string shortageLine = all.back().report + "\n";
  std::string expected;
  // With nothing held the accept loop's accept fails; a shortage is slept out there.
  t.accepts.failures = {lost, lost, shortage, shortage};
  std::vector<LoopbackClient> gone;
  for (int i = 0; i < 2; ++i) gone.emplace_back(t.listener.localPort());
  LoopbackClient served(t.listener.localPort());
  EXPECT_EQ(t.serveNext(), served.localPort());
  EXPECT_EQ(t.accepts.pauses, 2);
  expected += lostLine + shortageLine;
  // The success ended the run: the same failure in a turn's wait is a new one.
  t.accepts.failures = {shortage, lost};
  LoopbackClient later(t.listener.localPort());
  later.send("G");
  for (int i = 0; i < 1000 && t.accepts.calls.size() < 7; ++i)
    t.turns.waitWith(t.turns.served().native(), false, -1);
  EXPECT_EQ(t.accepts.calls.size(), 7u);
  expected += shortageLine + lostLine;
  console.stop();
  EXPECT_EQ(console.out, expected);
  for (LoopbackClient& c : gone) {
    c.receiveAll(std::chrono::seconds(10));
    EXPECT_TRUE(c.ended());
  }
}

TEST(SequentialTurns, ListenerThatFailsDuringATurnEndsTheLoopOnceTheClientsHeldAreServed) {
  // The turn goes on undisturbed, and the listener is watched no more; the client that waited
  // already is served, then next() throws.
  CaptureConsole console;
  Turns t;
  LoopbackClient served(t.listener.localPort());
  ASSERT_TRUE(t.turns.next());
  LoopbackClient waiting(t.listener.localPort());
  waiting.send("GET / HTTP/1.0\r\n\r\n");
  t.acceptOne(true);
  t.accepts.failures = {testing_support::kUnusableListener};
  LoopbackClient other(t.listener.localPort());
  EXPECT_FALSE(t.turns.waitWith(t.turns.served().native(), false, -1));
  served.send("x");
  EXPECT_TRUE(t.turns.waitWith(t.turns.served().native(), false, -1));
  EXPECT_EQ(t.accepts.calls.size(), 2u);  // the served one's, and the one that failed
  t.turns.endTurn();
  ASSERT_TRUE(t.turns.next());
  EXPECT_EQ(t.turns.servedPeer().port, waiting.localPort());
  t.turns.endTurn();
  try {
    t.turns.next();
    ADD_FAILURE() << "the loop went on";
  } catch (const net::NetError& e) {
    EXPECT_EQ(e.code(), testing_support::kUnusableListener);
  }
  console.stop();
  EXPECT_EQ(console.out, "");  // the loop's end reports it
}

}  // namespace
