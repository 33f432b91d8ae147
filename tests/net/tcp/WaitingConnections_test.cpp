// The connections a sequential server holds before serving them, against real loopback peers.

#include "net/tcp/WaitingConnections.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/CaptureConsole.h"
#include "support/LoopbackClient.h"

using net::WaitingConnections;
using testing_support::CaptureConsole;
using testing_support::LoopbackClient;

namespace {

struct Waiting {
  /// Takes the next connection from the listen queue, as the accept loop does. Windows fails
  /// the accept of a connection reset while it was queued: that one is gone already.
  void acceptOne() {
    net::Peer peer;
    net::Socket s(net::platform::acceptConnection(listener.native(), peer.address, peer.port));
    if (s.valid()) waiting.add(std::move(s), std::move(peer));
  }
  /// Waits until something happens to the silent ones held (no listener has anything).
  void waitForChange() { EXPECT_FALSE(waiting.waitForListener()); }
  /// The port of the client that is served next, 0 when none waits.
  std::uint16_t nextClient() {
    net::Socket s;
    net::Peer peer;
    return waiting.takeClient(s, peer) ? peer.port : 0;
  }

  net::Socket listener = net::Socket::listenTcp("127.0.0.1", 0, 5);
  WaitingConnections waiting{listener.native(), net::platform::acceptConnection};
};

TEST(WaitingConnections, ClientsAreServedInTheOrderTheyCameOnceTheySpeak) {
  Waiting w;
  LoopbackClient spare(w.listener.localPort());  // a browser's spare connection
  LoopbackClient first(w.listener.localPort());
  LoopbackClient second(w.listener.localPort());
  for (int i = 0; i < 3; ++i) w.acceptOne();
  EXPECT_FALSE(w.waiting.clientWaits());
  // The second speaks first; the first is served first all the same.
  second.send("GET / HTTP/1.0\r\n\r\n");
  while (!w.waiting.clientWaits()) w.waitForChange();
  first.send("G");
  w.waitForChange();
  EXPECT_EQ(w.nextClient(), first.localPort());
  EXPECT_EQ(w.nextClient(), second.localPort());
  EXPECT_EQ(w.nextClient(), 0);  // the spare one has said nothing
  EXPECT_FALSE(w.waiting.empty());

  spare.send("GET /late HTTP/1.0\r\n\r\n");
  w.waitForChange();
  EXPECT_EQ(w.nextClient(), spare.localPort());
  EXPECT_TRUE(w.waiting.empty());
}

TEST(WaitingConnections, ConnectionsThatEndOrResetWithoutAByteAreDropped) {
  Waiting w;
  {
    LoopbackClient probe(w.listener.localPort());
    probe.shutdownSend();
    LoopbackClient resetProbe(w.listener.localPort());
    resetProbe.resetOnClose();
    resetProbe.close();
    LoopbackClient silentThenGone(w.listener.localPort());
    for (int i = 0; i < 3; ++i) w.acceptOne();
  }  // the one that was silent when taken now ends too
  while (!w.waiting.empty()) w.waitForChange();
  EXPECT_FALSE(w.waiting.clientWaits());
}

TEST(WaitingConnections, TheOldestSilentOneMakesRoomWhenAllPlacesAreTaken) {
  CaptureConsole console;
  Waiting w;
  std::vector<LoopbackClient> silent;
  LoopbackClient client(w.listener.localPort());
  client.send("G");
  w.acceptOne();
  while (!w.waiting.clientWaits()) w.waitForChange();
  for (std::size_t i = 0; i < WaitingConnections::kMaxHeld; ++i) {
    silent.emplace_back(w.listener.localPort());
    w.acceptOne();
  }
  // The first silent one was given up for the last; the client keeps its place.
  silent.front().receiveAll(std::chrono::seconds(10));
  EXPECT_TRUE(silent.front().ended());
  EXPECT_EQ(silent.back().receive(1, std::chrono::milliseconds(0)), "");
  EXPECT_EQ(w.nextClient(), client.localPort());
  console.stop();
  EXPECT_EQ(console.out, "gave up 127.0.0.1:" + std::to_string(silent.front().localPort()) + ", sent nothing while " +
                             std::to_string(WaitingConnections::kMaxHeld) + " connections waited\n");
}

TEST(WaitingConnections, AConnectionPutBackIsTheOldest) {
  // One taken to be served before it spoke came before every one held: when the places run
  // out it is the silent one given up, whether they ran out before it came back or after.
  const std::size_t max = WaitingConnections::kMaxHeld;
  for (std::size_t heldBefore : {std::size_t{1}, max}) {
    SCOPED_TRACE(std::to_string(heldBefore) + " held before it came back");
    CaptureConsole console;
    Waiting w;
    LoopbackClient early(w.listener.localPort());
    net::Peer peer;
    net::Socket served(net::platform::acceptConnection(w.listener.native(), peer.address, peer.port));
    std::vector<LoopbackClient> silent;
    for (std::size_t i = 0; i < max; ++i) {
      if (i == heldBefore) w.waiting.putBack(std::move(served), peer);
      silent.emplace_back(w.listener.localPort());
      w.acceptOne();
    }
    if (heldBefore == max) w.waiting.putBack(std::move(served), peer);
    early.receiveAll(std::chrono::seconds(10));
    EXPECT_TRUE(early.ended());
    for (LoopbackClient& c : silent) EXPECT_EQ(c.receive(1, std::chrono::milliseconds(0)), "");
    console.stop();
    EXPECT_EQ(console.out, "gave up 127.0.0.1:" + std::to_string(early.localPort()) + ", sent nothing while " +
                               std::to_string(max) + " connections waited\n");
  }
}

}  // namespace
