// The sequential server's stream against real loopback peers, with limits of milliseconds.

#include "net/tcp/SequentialConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "ClientCalls.h"  // tests/support/linux or windows
#include "http_echo/MyRequestHandler.h"
#include "support/CaptureConsole.h"
#include "support/Eventually.h"
#include "support/LoopbackClient.h"
#include "support/Responses.h"
#include "support/RunningServer.h"

using net::SequentialConnection;
using testing_support::LoopbackClient;

namespace {

/// A listening socket, the peer being served and the server's stream of it.
struct Served {
  explicit Served(SequentialConnection::Limits limits)
      : peerClient(listener.localPort()), socket(accept()), stream(socket, turns, peer, limits) {}

  net::Socket accept() {
    return net::Socket(net::platform::acceptConnection(listener.native(), peer.address, peer.port));
  }
  /// Another client comes and sends the start of its request.
  void anotherClientComes() {
    other = std::make_unique<LoopbackClient>(listener.localPort());
    other->send("G");
  }
  /// Another client comes, sends, and is held as a client waiting, before the peer is served on.
  void anotherClientWaits() {
    anotherClientComes();
    net::Peer otherPeer;
    net::Socket s(net::platform::acceptConnection(listener.native(), otherPeer.address, otherPeer.port));
    turns.add(std::move(s), std::move(otherPeer));
    while (!turns.clientWaits()) turns.waitWith(net::platform::kInvalidSocket, false, -1);
  }
  std::string givenUpLine(const std::string& why) const {
    return "gave up " + peer.address + ":" + std::to_string(peer.port) + ", " + why;
  }

  net::Socket listener = net::Socket::listenTcp("127.0.0.1", 0, 5);
  net::SequentialTurns turns{listener.native(), net::platform::acceptConnection, net::platform::sleepMilliseconds};
  net::Peer peer;
  LoopbackClient peerClient;
  net::Socket socket;
  SequentialConnection stream;
  std::unique_ptr<LoopbackClient> other;
};

/// Runs call, which must give the peer up; returns the line it gave.
template <class Call>
std::string givenUpBy(Call call) {
  try {
    call();
  } catch (const net::Stream::GivenUp& e) {
    return e.what();
  }
  return "(not given up)";
}

/// Runs call, which must make the stream step aside; false when it does not.
template <class Call>
bool stepsAside(Call call) {
  try {
    call();
  } catch (const SequentialConnection::StepAside&) {
    return true;
  }
  return false;
}

TEST(SequentialConnection, SilentPeerGivesWayOnceAnotherClientWaits) {
  Served s({50, 30000});
  char byte;
  s.peerClient.send("G");
  ASSERT_EQ(s.stream.receive(&byte, 1), 1u);
  s.anotherClientComes();
  EXPECT_EQ(givenUpBy([&] { s.stream.receive(&byte, 1); }),
            s.givenUpLine("sent nothing for 50 ms while another client waited"));
  // Given up stays given up: nothing more is read or sent.
  EXPECT_EQ(givenUpBy([&] { s.stream.sendAll("late"); }), s.givenUpLine("sent nothing for 50 ms while another client waited"));
  EXPECT_EQ(givenUpBy([&] { s.stream.shutdownSend(); }), s.givenUpLine("sent nothing for 50 ms while another client waited"));
}

TEST(SequentialConnection, SilentPeerGivesWayToAClientThatWaitedBeforeItWasServed) {
  // Both came at once; the one served first stops: the other, held already, is waited for.
  Served s({50, 30000});
  char byte;
  s.peerClient.send("G");
  ASSERT_EQ(s.stream.receive(&byte, 1), 1u);
  s.anotherClientWaits();
  EXPECT_EQ(givenUpBy([&] { s.stream.receive(&byte, 1); }),
            s.givenUpLine("sent nothing for 50 ms while another client waited"));
}

TEST(SequentialConnection, TricklingPeerGivesWayWhenItsTimeIsUp) {
  // Each byte comes as soon as the last was taken, far inside the silence allowed; only the
  // time to finish can end it. The other client comes once two bytes were taken, so the
  // time to finish starts from there, however slowly the trickler is scheduled.
  Served s({30000, 100});
  std::atomic<int> taken{0};
  std::atomic<bool> done{false};
  std::thread trickler([&] {
    for (int sent = 0; sent < 100000 && !done; ++sent) {
      s.peerClient.send("x");
      while (taken.load() <= sent && !done) std::this_thread::yield();
    }
  });
  std::string line = givenUpBy([&] {
    char byte;
    while (s.stream.receive(&byte, 1) == 1)
      if (++taken == 2) s.anotherClientComes();
  });
  done = true;
  trickler.join();
  EXPECT_EQ(line, s.givenUpLine("its request not complete 100 ms after another client came"));
  EXPECT_GE(taken.load(), 2);
}

TEST(SequentialConnection, PeerThatReadsNothingGivesWayOnceAnotherClientWaits) {
  Served s({50, 30000});
  s.anotherClientComes();
  // More than any socket buffers hold: the send must wait for a peer that never reads.
  const std::string response(64 << 20, 'r');
  EXPECT_EQ(givenUpBy([&] { s.stream.sendAll(response); }),
            s.givenUpLine("took nothing for 50 ms while another client waited"));
}

TEST(SequentialConnection, PeerThatSentNothingStepsAsideForAClientWithoutAWord) {
  // No limit is waited out: a connection that has not spoken yet is no client, and goes back
  // among the waiting ones at once. Whether the client came before the wait or during it.
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "client waited before" : "client came during the wait");
    Served s({30000, 30000});
    if (before) s.anotherClientWaits();
    std::thread comes;
    if (!before) comes = std::thread([&] { s.anotherClientComes(); });
    char byte;
    EXPECT_TRUE(stepsAside([&] { s.stream.receive(&byte, 1); }));
    if (comes.joinable()) comes.join();
    EXPECT_TRUE(s.turns.clientWaits());
  }
}

TEST(SequentialConnection, PeerThatEndsOrResetsBeforeAByteStepsAside) {
  // Left to the waiting connections, which drop it quietly: the handler never hears of it.
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "ended");
    Served s({30000, 30000});
    if (reset) s.peerClient.resetOnClose();
    s.peerClient.close();
    char byte;
    EXPECT_TRUE(stepsAside([&] { s.stream.receive(&byte, 1); }));
    s.turns.add(std::move(s.socket), s.peer);
    EXPECT_TRUE(s.turns.empty());
  }
}

TEST(SequentialConnection, ConnectionsThatComeDuringEveryWaitAreTaken) {
  // While a client waits and the peer is being given up, and while a lingering close reads on,
  // the listen queue is emptied as at any other time: twenty probes, more than it holds, are
  // each taken and closed while the wait goes on; the peer ends the wait after them.
  struct Wait {
    const char* name;
    std::function<void(SequentialConnection&)> call;
  };
  const Wait waits[] = {
      {"a receive once another client waits",
       [](SequentialConnection& stream) {
         char byte;
         EXPECT_EQ(stream.receive(&byte, 1), 1u);
       }},
      {"a lingering close's receive",
       [](SequentialConnection& stream) {
         char byte;
         EXPECT_EQ(stream.receiveWithin(&byte, 1, 60000), std::optional<std::size_t>(1));
       }},
  };
  for (const Wait& w : waits) {
    SCOPED_TRACE(w.name);
    Served s({60000, 60000});
    char byte;
    s.peerClient.send("G");
    ASSERT_EQ(s.stream.receive(&byte, 1), 1u);
    s.anotherClientWaits();
    int ended = 0;
    std::thread probes([&] {
      for (int i = 0; i < 20; ++i) {
        LoopbackClient probe(s.listener.localPort());
        probe.shutdownSend();
        probe.receiveAll();
        if (!probe.ended()) break;  // left in the queue: the rest would be too
        ++ended;
      }
      s.peerClient.send("x");
    });
    w.call(s.stream);
    probes.join();
    EXPECT_EQ(ended, 20);
    EXPECT_TRUE(s.turns.clientWaits());
  }
}

TEST(SequentialConnection, PeerThatSpokeEndsAsAnyStreamEnds) {
  Served s({30000, 30000});
  s.peerClient.send("x");
  s.peerClient.close();
  char got[4];
  ASSERT_EQ(s.stream.receive(got, sizeof got), 1u);
  EXPECT_EQ(s.stream.receive(got, sizeof got), 0u);
}

TEST(SequentialConnection, LonePeerIsKeptHoweverLongItIsSilent) {
  // Many times both limits pass before the peer sends; nobody waits, so it is still served.
  // Connections that only open, or end without a byte (health checks, a browser's spare
  // connection), are no client waiting.
  Served s({10, 20});
  LoopbackClient spare(s.listener.localPort());
  {
    LoopbackClient probe(s.listener.localPort());
  }
  LoopbackClient resetProbe(s.listener.localPort());
  resetProbe.resetOnClose();
  resetProbe.close();
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    s.peerClient.send("late");
  });
  char got[4];
  std::size_t n = 0;
  EXPECT_NO_THROW(n = s.stream.receive(got, sizeof got));
  late.join();
  EXPECT_EQ(std::string(got, n), std::string("late").substr(0, n));
  EXPECT_GE(n, 1u);
}

TEST(SequentialConnection, LastBytesLeaveWithTheEndOfTheStream) {
  // A response and the end of its connection in one packet, not two: one fewer for both sides
  // on every connection. The kernel holds the last bytes for the end only until its probe timer,
  // at least 200 ms after the send, sends them alone. So only an attempt whose send and shutdown
  // took less than half that decides; one this thread was held up in is made again.
  constexpr auto kDecides = std::chrono::milliseconds(100);
  for (int attempt = 1;; ++attempt) {
    Served s({30000, 30000});
    const long before = testing_support::segmentsSent(s.socket.native());
    if (before < 0) GTEST_SKIP() << "no count of a socket's segments here (Winsock, or TCP_INFO under qemu-user)";
    const std::string_view last[] = {"HTTP/1.0 200 OK\r\n\r\n", "body"};
    const auto start = std::chrono::steady_clock::now();
    s.stream.sendLast(last, 2);
    s.stream.shutdownSend();
    const auto took = std::chrono::steady_clock::now() - start;
    const long segments = testing_support::segmentsSent(s.socket.native()) - before;
    EXPECT_EQ(s.peerClient.receiveAll(), "HTTP/1.0 200 OK\r\n\r\nbody");
    EXPECT_EQ(s.peerClient.end(), LoopbackClient::End::Orderly);
    if (took < kDecides) {
      EXPECT_EQ(segments, 1) << "the response and its end, sent and shut down within "
                             << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us";
      return;
    }
    ASSERT_LT(attempt, 20) << "every send and shutdown was held up for 100 ms or more";
  }
}

TEST(SequentialConnection, ClientBehindASilentNewConnectionWaitsOnlyForItsFirstBytesMoment) {
  // The README: a new connection's first bytes are waited for up to about 10 ms before the
  // others are looked at. Taken when nobody else waits, the silent connection is waited for on
  // its own socket alone, from after its accept (stamped here) until that time has passed or it
  // speaks; the client comes only once the accept was seen, so it cannot be taken first, nor
  // before the wait is over. So a wait of 100 ms or more can never show the client answered
  // within 100 ms of the accept, while 10 ms shows it in almost every attempt: the first attempt
  // that shows it decides, and one this machine held up is made again. How soon within the
  // 10 ms is not asked: only a kernel timer would tell. A fresh server each time: a connection
  // left over would be held, and the next one not waited for on its own.
  constexpr std::chrono::milliseconds kReadmeWait{10};
  constexpr auto kDecides = 10 * kReadmeWait;
  using Clock = std::chrono::steady_clock;
  Clock::duration fastest = Clock::duration::max();
  for (int attempt = 1;; ++attempt) {
    std::atomic<int> accepts{0};
    std::atomic<Clock::rep> firstAccepted{0};  // since the clock's epoch
    net::TcpServer::OsCalls calls;
    calls.accept = [&](net::platform::socket_t s, std::string& address, std::uint16_t& port) {
      const net::platform::socket_t c = net::platform::acceptConnection(s, address, port);
      if (c == net::platform::kInvalidSocket) return c;
      if (accepts == 0) firstAccepted = Clock::now().time_since_epoch().count();
      ++accepts;
      return c;
    };
    Clock::duration answeredAfter = Clock::duration::max();
    testing_support::CaptureConsole console;
    [&] {
      // The program's own limits.
      testing_support::RunningServer server(net::ServingPolicy::Sequential,
                                            net::TcpServer::handlerType<MyRequestHandler>(), calls);
      LoopbackClient silent(server.port());
      ASSERT_TRUE(testing_support::eventually([&] { return accepts == 1; }, LoopbackClient::kPatience));
      LoopbackClient behind(server.port());
      behind.send("GET /behind HTTP/1.0\r\n\r\n");
      const std::string response = behind.receiveAll();
      answeredAfter = Clock::now() - Clock::time_point(Clock::duration(firstAccepted.load()));
      behind.close();
      EXPECT_EQ(testing_support::bodyOf(response), "Your Path: /behind\r\nYour Data: \r\n");
      // It was held, not ended: served as soon as it speaks.
      silent.send("GET /late HTTP/1.0\r\n\r\n");
      EXPECT_EQ(testing_support::bodyOf(silent.receiveAll()), "Your Path: /late\r\nYour Data: \r\n");
      EXPECT_EQ(silent.end(), LoopbackClient::End::Orderly);
      EXPECT_EQ(accepts, 2);
    }();
    console.stop();
    if (HasFailure()) return;
    if (answeredAfter < kDecides) {
      std::printf("answered %lld us after the silent connection's accept, in attempt %d\n",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(answeredAfter).count()),
                  attempt);
      return;
    }
    fastest = std::min(fastest, answeredAfter);
    ASSERT_LT(attempt, 20) << "in 20 attempts no client behind a silent new connection was answered within "
                           << kDecides.count() << " ms of its accept; at best after "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(fastest).count() << " ms";
  }
}

}  // namespace
