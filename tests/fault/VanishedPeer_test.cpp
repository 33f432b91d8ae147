// A peer that vanishes without a FIN or a reset (a NAT entry that timed out, a laptop that
// slept): an in-process server in a network namespace of its own, with short keep-alive
// timings, meets a client whose packets are then dropped both ways by a packet filter.
// The server must give the connection up by the keep-alive's time-out and free its thread
// and descriptor, also when its echo was on its way when the peer went, while a client that is
// there but silent stays served.

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http_echo/MyRequestHandler.h"
#include "net/tcp/TcpServer.h"
#include "support/CaptureConsole.h"
#include "support/Eventually.h"
#include "support/LoopbackClient.h"
#include "support/NetworkNamespace.h"
#include "support/ProcessEntries.h"
#include "support/RunningServer.h"
#include "support/TcpTable.h"
#include "tcp_echo/MyHandler.h"

using net::ServingPolicy;
using net::TcpServer;
using testing_support::CaptureConsole;
using testing_support::eventually;
using testing_support::LoopbackClient;
using testing_support::NetworkNamespace;
using testing_support::RunningServer;

namespace {

// Only ends a wait for a state that a sound server reaches a few seconds after the vanish.
constexpr std::chrono::milliseconds kPatience{60000};

/// Probes after 1 s of silence, 2 of them 1 s apart: a vanished peer is given up after 3 s.
TcpServer::Limits shortKeepAlive() {
  TcpServer::Limits limits;
  limits.keepAlive = {1, 1, 2};
  return limits;
}


/// Lets the programs this thread starts keep CAP_NET_ADMIN: a user that is not root holds it
/// only in the user namespace the tests made, and an exec would drop it.
bool passNetAdminOn() {
  if (::geteuid() == 0) return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_NET_ADMIN / 32].inheritable |= 1u << (CAP_NET_ADMIN % 32);
  if (::syscall(SYS_capset, &header, data) != 0) return false;
  return ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0) == 0;
}

enum class Packets { ToClient, FromClient };

/// Drops the packets of this thread's namespace that go to a client port, or come from it,
/// from now on.
bool drop(Packets which, std::uint16_t clientPort) {
  if (!passNetAdminOn()) return false;
  const std::string match = (which == Packets::ToClient ? "dport " : "sport ") + std::to_string(clientPort);
  // A normal user's PATH has no /usr/sbin, where nft lives. Table and chain are made once.
  const std::string rules = "PATH=\"$PATH:/usr/sbin:/sbin\"; nft add table inet vanish"
                            " && nft add chain inet vanish in '{ type filter hook input priority 0; }'"
                            " && nft add rule inet vanish in tcp " + match + " drop";
  return std::system(rules.c_str()) == 0;
}

/// Drops every packet to or from a client port, from now on: the client's side neither hears
/// the server's probes nor answers them.
bool vanish(std::uint16_t clientPort) {
  return drop(Packets::FromClient, clientPort) && drop(Packets::ToClient, clientPort);
}

/// Bytes the server has sent a client that the client has not acknowledged.
unsigned long unacknowledged(std::uint16_t serverPort, std::uint16_t clientPort) {
  for (const testing_support::TcpSocket& s : testing_support::tcpSockets())
    if (s.localPort == serverPort && s.remotePort == clientPort) return s.unacknowledged;
  return 0;
}

const std::string kTimedOut = "error " + std::to_string(ETIMEDOUT) + ": ";

class VanishedPeer : public testing::Test {
 protected:
  void SetUp() override {
    if (!ns_.entered()) GTEST_SKIP() << ns_.error();
  }
  NetworkNamespace ns_;
};

TEST_F(VanishedPeer, ByteEchoFreesItsThreadAndDescriptorWhileASilentPeerStays) {
  CaptureConsole console;
  RunningServer server(ServingPolicy::ThreadPerConnection, TcpServer::handlerType<MyHandler>(),
                       TcpServer::OsCalls(), shortKeepAlive());
  const long startThreads = testing_support::runningThreads();
  const long startDescriptors = testing_support::openDescriptors();

  LoopbackClient silent(server.port());
  LoopbackClient gone(server.port());
  for (LoopbackClient* c : {&silent, &gone}) {
    c->send("abc");
    ASSERT_EQ(c->receive(3), "abc");
  }
  // Each connection: a thread, and a descriptor on either side.
  ASSERT_TRUE(eventually([&] { return testing_support::runningThreads() == startThreads + 2; }, kPatience));
  ASSERT_EQ(testing_support::openDescriptors(), startDescriptors + 4);

  ASSERT_TRUE(vanish(gone.localPort())) << "nft could not set the drop rules";
  const bool freed = eventually(
      [&] { return testing_support::runningThreads() == startThreads + 1 && testing_support::openDescriptors() == startDescriptors + 3; }, kPatience);
  // The silent one has been as quiet as the vanished one for at least as long: probed, it
  // answered, and it is still served.
  silent.send("def");
  const std::string echo = silent.receive(3);
  console.stop();

  EXPECT_TRUE(freed) << testing_support::runningThreads() - startThreads << " threads, " << testing_support::openDescriptors() - startDescriptors
                     << " descriptors past the start";
  EXPECT_EQ(echo, "def");
  // The keep-alive ended it: the receive failed with a time-out, reported once.
  const std::string failure = "recv: " + kTimedOut;
  EXPECT_NE(console.out.find(failure), std::string::npos) << console.out;
  EXPECT_EQ(console.out.find(failure), console.out.rfind(failure)) << console.out;
}

// Probes wait while sent bytes go unacknowledged: only the user time-out, set to the probes'
// total, ends such a connection before TCP's retransmission limit (about a quarter of an hour).
TEST_F(VanishedPeer, ByteEchoFreesItsThreadAndDescriptorWhenItsEchoIsNeverAcknowledged) {
  CaptureConsole console;
  RunningServer server(ServingPolicy::ThreadPerConnection, TcpServer::handlerType<MyHandler>(),
                       TcpServer::OsCalls(), shortKeepAlive());
  const long startThreads = testing_support::runningThreads();
  const long startDescriptors = testing_support::openDescriptors();

  LoopbackClient gone(server.port());
  gone.send("abc");
  ASSERT_EQ(gone.receive(3), "abc");
  ASSERT_TRUE(eventually([&] { return testing_support::runningThreads() == startThreads + 1; }, kPatience));
  // The server still hears the client, which no longer hears the server: the echo of its next
  // bytes leaves and is never acknowledged. Then the client is gone both ways.
  ASSERT_TRUE(drop(Packets::ToClient, gone.localPort())) << "nft could not set the drop rules";
  gone.send("def");
  ASSERT_TRUE(eventually([&] { return unacknowledged(server.port(), gone.localPort()) == 3; }, kPatience))
      << "the echo never left";
  ASSERT_TRUE(drop(Packets::FromClient, gone.localPort())) << "nft could not set the drop rules";
  const bool freed = eventually(
      [&] { return testing_support::runningThreads() == startThreads && testing_support::openDescriptors() == startDescriptors + 1; }, kPatience);
  console.stop();

  EXPECT_TRUE(freed) << testing_support::runningThreads() - startThreads << " threads, " << testing_support::openDescriptors() - startDescriptors
                     << " descriptors past the start";
  const std::string failure = "recv: " + kTimedOut;
  EXPECT_NE(console.out.find(failure), std::string::npos) << console.out;
  EXPECT_EQ(console.out.find(failure), console.out.rfind(failure)) << console.out;
}

// A peer that is there but takes none of its echo: Linux counts a receive window shut for the
// user time-out like bytes never acknowledged, and the connection ends as for a vanished peer.
TEST_F(VanishedPeer, ByteEchoGivesUpAPeerThatTakesNoneOfItsEchoForTheWholeTimeOut) {
  CaptureConsole console;
  RunningServer server(ServingPolicy::ThreadPerConnection, TcpServer::handlerType<MyHandler>(),
                       TcpServer::OsCalls(), shortKeepAlive());
  const long startThreads = testing_support::runningThreads();

  LoopbackClient full(server.port());
  full.send("abc");
  ASSERT_EQ(full.receive(3), "abc");
  // Sent and never read: the echo fills the client's window, then the server's send waits.
  full.sendUntilStalled(std::string(64 << 20, 'x'), std::chrono::milliseconds(500));
  const bool freed = eventually([&] { return testing_support::runningThreads() == startThreads; }, kPatience);
  console.stop();

  EXPECT_TRUE(freed) << testing_support::runningThreads() - startThreads << " threads past the start";
  const std::string failure = "send: " + kTimedOut;
  EXPECT_NE(console.out.find(failure), std::string::npos) << console.out;
}

TEST_F(VanishedPeer, HttpEchoFreesTheServiceWithNobodyWaiting) {
  CaptureConsole console;
  RunningServer server(ServingPolicy::Sequential, TcpServer::handlerType<MyRequestHandler>(), TcpServer::OsCalls(),
                       shortKeepAlive());
  const long startDescriptors = testing_support::openDescriptors();

  LoopbackClient gone(server.port());
  gone.send("GET /half HTTP/1.0\r\n");
  ASSERT_TRUE(eventually([&] { return testing_support::openDescriptors() == startDescriptors + 2; }, kPatience));
  ASSERT_TRUE(vanish(gone.localPort())) << "nft could not set the drop rules";
  // Nobody comes behind it, so only the keep-alive can end the connection.
  const bool freed = eventually([&] { return testing_support::openDescriptors() == startDescriptors + 1; }, kPatience);
  LoopbackClient next(server.port());
  next.send("GET /next HTTP/1.0\r\n\r\n");
  const std::string response = next.receiveAll();
  console.stop();

  EXPECT_TRUE(freed) << testing_support::openDescriptors() - startDescriptors << " descriptors past the start";
  EXPECT_NE(response.find("Your Path: /next\r\n"), std::string::npos) << response;
  EXPECT_NE(console.err.find(":" + std::to_string(gone.localPort()) + ": recv: " + kTimedOut), std::string::npos)
      << console.err;
}

}  // namespace
