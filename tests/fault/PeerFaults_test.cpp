// Hostile and broken peers against the real program: each test runs it in a network
// namespace of its own and checks that it lives and serves afterwards.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "support/ServerTest.h"

using testing_support::bodyOf;
using testing_support::eventually;
using testing_support::httpExchange;
using testing_support::kHttpPort;
using testing_support::kTcpPort;
using testing_support::LoopbackClient;
using testing_support::statusLineOf;

namespace {

class PeerFaults : public testing_support::ServerTest {};

// Only ends a wait for a state that a sound server reaches in well under this.
constexpr std::chrono::milliseconds kPatience{60000};

/// Bytes that differ along the whole block, so a lost, doubled or moved chunk shows.
std::string pattern(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return bytes;
}

/// The most bytes the buffers of one connection can hold, both ways: in each direction a send
/// buffer and a receive buffer, each grown by the system at most to its maximum. Machines set
/// these far apart (4 MiB or 32 MiB and more for a receive), so a test that must fill them
/// asks. 0 when they cannot be read.
std::size_t bufferedAtMost() {
  auto maxOf = [](const char* path) {
    std::ifstream sizes(path);
    std::size_t least = 0, usual = 0, most = 0;
    sizes >> least >> usual >> most;
    return most;
  };
  return 2 * (maxOf("/proc/sys/net/ipv4/tcp_rmem") + maxOf("/proc/sys/net/ipv4/tcp_wmem"));
}

TEST_F(PeerFaults, PeersThatResetMidRequestOrMidResponse) {
  const std::string block = pattern(64 * 1024, 1);  // fits in the socket buffers unread
  const std::string body(8 << 20, 'b');            // a response far larger than they hold
  for (int round = 0; round < 5; ++round) {
    {
      LoopbackClient c(kTcpPort);
      c.send("abc");
      c.resetOnClose();
    }
    {
      LoopbackClient c(kTcpPort);
      c.send(block);
      EXPECT_EQ(c.receive(1000), block.substr(0, 1000));
      c.resetOnClose();
    }
    {
      LoopbackClient c(kHttpPort);
      c.send("GET /half HT");
      c.resetOnClose();
    }
    {
      LoopbackClient c(kHttpPort);
      c.send("POST /p HTTP/1.0\r\nContent-Length: 100\r\n\r\nab");
      c.resetOnClose();
    }
    {
      LoopbackClient c(kHttpPort);
      c.send("POST /big HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      EXPECT_EQ(statusLineOf(c.receive(1000)), "HTTP/1.0 200 OK");
      c.resetOnClose();
    }
  }
  expectServing("resets");
}

TEST_F(PeerFaults, LargeEchoNeverReadHoldsOnlyItsOwnThread) {
  const std::size_t buffered = bufferedAtMost();
  ASSERT_GT(buffered, 0u) << "no TCP buffer sizes in /proc/sys/net/ipv4";
  if (buffered > (256u << 20)) GTEST_SKIP() << "TCP buffers hold up to " << (buffered >> 20) << " MiB: too much to fill";
  const long baseline = server().threads();
  // More than the buffers can hold, so that both echoes must stop in a send.
  const std::string large = pattern(buffered + (8u << 20), 2);
  auto stalled = std::make_unique<LoopbackClient>(kTcpPort);
  LoopbackClient drained(kTcpPort);
  const std::chrono::milliseconds stall(500);
  std::size_t sentStalled = stalled->sendUntilStalled(large, stall);
  std::size_t sentDrained = drained.sendUntilStalled(large, stall);
  ASSERT_LT(sentStalled, large.size()) << "the echo never filled the buffers";
  ASSERT_LT(sentDrained, large.size());
  EXPECT_TRUE(eventually([&] { return server().threads() == baseline + 2; }, kPatience)) << server().threads();

  // Both connection threads wait in send; everyone else is served.
  for (int i = 0; i < 3; ++i) {
    LoopbackClient other(kTcpPort);
    std::string message = "other " + std::to_string(i);
    other.send(message);
    EXPECT_EQ(other.receive(message.size()), message);
  }
  EXPECT_EQ(bodyOf(httpExchange("GET /meanwhile HTTP/1.0\r\n\r\n")), "Your Path: /meanwhile\r\nYour Data: \r\n");

  // A peer that goes away without reading frees its thread.
  stalled->resetOnClose();
  stalled.reset();
  EXPECT_TRUE(eventually([&] { return server().threads() == baseline + 1; }, kPatience)) << server().threads();

  // One that reads at last gets every byte back, in order.
  std::string echoed;
  std::thread reader([&] { echoed = drained.receive(large.size(), kPatience); });
  std::size_t sent = sentDrained + drained.sendUntilStalled(std::string_view(large).substr(sentDrained), kPatience);
  reader.join();
  EXPECT_EQ(sent, large.size());
  EXPECT_EQ(echoed.size(), large.size());
  EXPECT_TRUE(echoed == large) << "the echo differs from what was sent";

  expectServing("a large unread echo");
}

TEST_F(PeerFaults, PostBodyShorterThanAnnouncedEchoesWhatCame) {
  const struct {
    const char* length;
    const char* body;
  } cases[] = {
      {"100", "abc"},
      {"-5", "negative reads to the end"},
      {"-99999999999999999999999", "very negative"},
      {"268435456", "at the body's bound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string response = httpExchange("POST /p HTTP/1.0\r\nContent-Length: " + std::string(c.length) + "\r\n\r\n" + c.body);
    std::string expected = "Your Path: /p\r\nYour Data: " + std::string(c.body) + "\r\n";
    EXPECT_EQ(statusLineOf(response), "HTTP/1.0 200 OK") << response;
    EXPECT_EQ(bodyOf(response), expected);
    EXPECT_NE(response.find("\r\nContent-Length: " + std::to_string(expected.size()) + "\r\n"), std::string::npos);
  }
  // Past the bound the length alone is refused, before a byte of the body is read.
  for (const char* length : {"268435457", "9223372036854775807", "99999999999999999999999"}) {
    SCOPED_TRACE(length);
    std::string response = httpExchange("POST /p HTTP/1.0\r\nContent-Length: " + std::string(length) + "\r\n\r\nabc");
    EXPECT_EQ(statusLineOf(response), "HTTP/1.0 413 Payload Too Large") << response;
  }
  expectServing("short bodies");
}

TEST_F(PeerFaults, LineAndHeaderLimitsExactlyAtAndOnePast) {
  constexpr std::size_t kMaxLine = 65536;
  constexpr std::size_t kMaxHeaders = 100;
  auto requestLine = [](std::size_t size) { return "GET /" + std::string(size - 14, 'a') + " HTTP/1.0"; };
  auto headerLine = [](std::size_t size) { return "X: " + std::string(size - 3, 'v'); };
  auto headers = [](std::size_t count) {
    std::string lines;
    for (std::size_t i = 0; i < count; ++i) lines += "H" + std::to_string(i) + ": v\r\n";
    return lines;
  };
  const std::string start = "GET /h HTTP/1.0\r\n";
  const struct {
    const char* label;
    std::string request;
    const char* statusLine;
  } cases[] = {
      {"request line at the limit", requestLine(kMaxLine) + "\r\n\r\n", "HTTP/1.0 200 OK"},
      {"request line one past", requestLine(kMaxLine + 1) + "\r\n\r\n", "HTTP/1.0 414 URI Too Long"},
      {"header line at the limit", start + headerLine(kMaxLine) + "\r\n\r\n", "HTTP/1.0 200 OK"},
      {"header line one past", start + headerLine(kMaxLine + 1) + "\r\n\r\n",
       "HTTP/1.0 431 Request Header Fields Too Large"},
      {"headers at the limit", start + headers(kMaxHeaders) + "\r\n", "HTTP/1.0 200 OK"},
      {"headers one past", start + headers(kMaxHeaders + 1) + "\r\n", "HTTP/1.0 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string response = httpExchange(c.request);
    EXPECT_EQ(statusLineOf(response), c.statusLine) << response.substr(0, 200);
    if (std::string(c.statusLine) == "HTTP/1.0 200 OK") {
      std::string target = c.request.substr(4, c.request.find(' ', 4) - 4);
      EXPECT_EQ(bodyOf(response), "Your Path: " + target + "\r\nYour Data: \r\n");
    }
  }
  expectServing("requests at the limits");
}

}  // namespace
