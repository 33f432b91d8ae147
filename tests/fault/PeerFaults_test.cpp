// Hostile and broken peers against the real program: each test runs it in a network
// namespace of its own and checks that it lives and serves afterwards.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "fault/ServerTest.h"

using fault::bodyOf;
using fault::eventually;
using fault::httpExchange;
using fault::kHttpPort;
using fault::kTcpPort;
using fault::statusLineOf;
using testing_support::Client;

namespace {

class PeerFaults : public fault::ServerTest {};

// Only ends a wait for a state that a sound server reaches in well under this.
constexpr int kPatienceMs = 60000;

/// Bytes that differ along the whole block, so a lost, doubled or moved chunk shows.
std::string pattern(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return bytes;
}

TEST_F(PeerFaults, PeersThatResetMidRequestOrMidResponse) {
  const std::string block = pattern(64 * 1024, 1);  // fits in the socket buffers unread
  const std::string body(8 << 20, 'b');            // a response far larger than they hold
  for (int round = 0; round < 5; ++round) {
    {
      Client c(kTcpPort);
      c.send("abc");
      c.resetOnClose();
    }
    {
      Client c(kTcpPort);
      c.send(block);
      EXPECT_EQ(c.receive(1000), block.substr(0, 1000));
      c.resetOnClose();
    }
    {
      Client c(kHttpPort);
      c.send("GET /half HT");
      c.resetOnClose();
    }
    {
      Client c(kHttpPort);
      c.send("POST /p HTTP/1.0\r\nContent-Length: 100\r\n\r\nab");
      c.resetOnClose();
    }
    {
      Client c(kHttpPort);
      c.send("POST /big HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      EXPECT_EQ(statusLineOf(c.receive(1000)), "HTTP/1.0 200 OK");
      c.resetOnClose();
    }
  }
  expectServing("resets");
}

/// A raw client socket for the tests that need non-blocking sends.
class RawClient {
 public:
  RawClient() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kTcpPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  }
  ~RawClient() { ::close(fd_); }

  /// Sends from data at done until all is sent or no byte leaves for stallMs; returns the new done.
  std::size_t sendUntilStalled(const std::string& data, std::size_t done, int stallMs) {
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, std::min<std::size_t>(data.size() - done, 65536),
                         MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN) break;
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, stallMs) == 0) break;
    }
    return done;
  }
  /// Reads size bytes, giving up after timeoutMs without data.
  std::string receive(std::size_t size, int timeoutMs) {
    std::string got;
    std::string buffer(65536, '\0');
    while (got.size() < size) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) break;
      ssize_t n = ::recv(fd_, buffer.data(), std::min(buffer.size(), size - got.size()), 0);
      if (n <= 0) break;
      got.append(buffer, 0, static_cast<std::size_t>(n));
    }
    return got;
  }
  void resetOnClose() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }

 private:
  int fd_;
};

TEST_F(PeerFaults, LargeEchoNeverReadHoldsOnlyItsOwnThread) {
  const long baseline = server().threads();
  const std::string large = pattern(32 << 20, 2);
  auto stalled = std::make_unique<RawClient>();
  RawClient drained;
  std::size_t sentStalled = stalled->sendUntilStalled(large, 0, 500);
  std::size_t sentDrained = drained.sendUntilStalled(large, 0, 500);
  ASSERT_LT(sentStalled, large.size()) << "the echo never filled the buffers";
  ASSERT_LT(sentDrained, large.size());
  EXPECT_TRUE(eventually([&] { return server().threads() == baseline + 2; }, kPatienceMs)) << server().threads();

  // Both connection threads wait in send; everyone else is served.
  for (int i = 0; i < 3; ++i) {
    Client other(kTcpPort);
    std::string message = "other " + std::to_string(i);
    other.send(message);
    EXPECT_EQ(other.receive(message.size()), message);
  }
  EXPECT_EQ(bodyOf(httpExchange("GET /meanwhile HTTP/1.0\r\n\r\n")), "Your Path: /meanwhile\r\nYour Data: \r\n");

  // A peer that goes away without reading frees its thread.
  stalled->resetOnClose();
  stalled.reset();
  EXPECT_TRUE(eventually([&] { return server().threads() == baseline + 1; }, kPatienceMs)) << server().threads();

  // One that reads at last gets every byte back, in order.
  std::string echoed;
  std::thread reader([&] { echoed = drained.receive(large.size(), kPatienceMs); });
  std::size_t sent = drained.sendUntilStalled(large, sentDrained, kPatienceMs);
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
      {"9223372036854775807", "largest"},
      {"99999999999999999999999", "past the range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string response = httpExchange("POST /p HTTP/1.0\r\nContent-Length: " + std::string(c.length) + "\r\n\r\n" + c.body);
    std::string expected = "Your Path: /p\r\nYour Data: " + std::string(c.body) + "\r\n";
    EXPECT_EQ(statusLineOf(response), "HTTP/1.0 200 OK") << response;
    EXPECT_EQ(bodyOf(response), expected);
    EXPECT_NE(response.find("\r\nContent-Length: " + std::to_string(expected.size()) + "\r\n"), std::string::npos);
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
