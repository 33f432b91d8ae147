// Requests that leave bytes unread when they are answered: the client still reads the whole
// response and then an orderly end of stream, never a reset. What comes after it is read and
// dropped for at most the README's 2 s and 8 MiB, each pinned from both sides.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "support/ServerTest.h"

using testing_support::bodyOf;
using testing_support::kHttpPort;
using testing_support::LoopbackClient;
using testing_support::statusLineOf;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::chrono::seconds kPatience{30};  // only ends a wait that would hang
// A limit measured from before the event that starts it is never short of it but for the
// clocks' granularity, and late by what a loaded machine lags, far less than this.
constexpr milliseconds kClockSlack{20};
constexpr milliseconds kLate{4000};

double secondsOf(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

/// A connection to the HTTP port on plain sockets, for what LoopbackClient does not set: a
/// small send buffer, so that few bytes it counts as sent wait in it. Blocking, with every
/// call bounded by the patience.
class FloodingClient {
 public:
  explicit FloodingClient(int sendBuffer) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    timeval patience{kPatience.count(), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(kHttpPort);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
  }
  ~FloodingClient() { ::close(fd_); }
  FloodingClient(const FloodingClient&) = delete;
  FloodingClient& operator=(const FloodingClient&) = delete;

  bool connected() const { return connected_; }
  /// The send buffer the system granted.
  std::size_t sendBuffer() const {
    int size = 0;
    socklen_t length = sizeof size;
    ::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, &length);
    return static_cast<std::size_t>(size);
  }
  /// Sends from data until all is sent or a send fails; the bytes the system took.
  std::size_t send(std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
        error_ = errno;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    return done;
  }
  /// Everything until the server ends its sending; ended() then tells whether it did.
  std::string receiveAll() {
    std::string got;
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0) got.append(buffer, static_cast<std::size_t>(n));
    ended_ = n == 0;
    return got;
  }
  bool ended() const { return ended_; }
  /// The error number of the send that failed; 0 while none has.
  int error() const { return error_; }

 private:
  int fd_;
  bool connected_ = false;
  bool ended_ = false;
  int error_ = 0;
};

class OrderlyClose : public testing_support::ServerTest {};

TEST_F(OrderlyClose, UnreadRequestBytesNeverCostTheResponse) {
  const std::string body(256 * 1024, 'b');  // more than one receive takes, so some stays unread
  const std::string longLine = "GET /" + std::string(1 << 20, 'a') + " HTTP/1.0\r\n\r\n";
  const struct {
    const char* label;
    std::string request;
    const char* statusLine;
    const char* body;  // nullptr: an error page
  } cases[] = {
      {"GET with a body", "GET /g?q HTTP/1.0\r\nContent-Length: 262144\r\n\r\n" + body, "HTTP/1.0 200 OK",
       "Your Path: /g\r\nYour Data: q\r\n"},
      {"refused with a body", "PUT /p HTTP/1.0\r\nContent-Length: 262144\r\n\r\n" + body,
       "HTTP/1.0 501 Not Implemented", nullptr},
      {"POST with more than its length", "POST /m HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello" + body,
       "HTTP/1.0 200 OK", "Your Path: /m\r\nYour Data: hello\r\n"},
      {"1 MiB request line, answered while it is sent", longLine, "HTTP/1.0 414 URI Too Long", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LoopbackClient client(kHttpPort);
    bool sent = false;
    // The server answers before it has read everything: send and read at the same time.
    std::thread sender([&] {
      sent = client.trySend(c.request);
      client.shutdownSend();
    });
    std::string response = client.receiveAll(std::chrono::seconds(20));
    sender.join();
    EXPECT_EQ(describe(client.end()), std::string("orderly end")) << server().describe();
    EXPECT_TRUE(sent) << "the request could not be sent whole";
    EXPECT_EQ(statusLineOf(response), c.statusLine);
    if (c.body) {
      EXPECT_EQ(bodyOf(response), c.body);
    } else {
      auto length = response.find("\r\nContent-Length: ");
      ASSERT_NE(length, std::string::npos) << response;
      EXPECT_EQ(bodyOf(response).size(), std::stoul(response.substr(length + 18))) << "error page cut short";
    }
  }
  expectServing("unread request bytes");
}

TEST_F(OrderlyClose, ClientThatKeepsSendingIsClosedAfter2sAndTheWaitingOneServed) {
  // It sends so slowly that only the time bound of the drain can end it: the connection is
  // closed, and the client behind it served, 2 s after its answer. Timed from before its head,
  // which came before the answer, so never short of them.
  constexpr milliseconds kLinger{2000};  // the README's
  LoopbackClient endless(kHttpPort);
  const auto asked = Clock::now();
  ASSERT_TRUE(endless.trySend("GET /endless HTTP/1.0\r\nContent-Length: 999999999999\r\n\r\n"));
  EXPECT_EQ(bodyOf(endless.receiveAll(kPatience)), "Your Path: /endless\r\nYour Data: \r\n") << server().describe();
  EXPECT_EQ(describe(endless.end()), std::string("orderly end"));
  Clock::duration closedAfter{};
  std::thread sender([&] {
    // Its next send after the close meets a reset; stops by itself once the bound is far past.
    const std::string chunk(1024, 'e');
    while (Clock::now() - asked < kLinger + kLate && endless.trySend(chunk, kPatience))
      std::this_thread::sleep_for(milliseconds(20));
    closedAfter = Clock::now() - asked;
  });
  std::string other = testing_support::httpExchange("GET /other HTTP/1.0\r\n\r\n", kLinger + kLate);
  const auto otherAfter = Clock::now() - asked;
  sender.join();
  std::printf("closed %.3f s after its head was sent; another client answered after %.3f s\n",
              secondsOf(closedAfter), secondsOf(otherAfter));
  EXPECT_EQ(bodyOf(other), "Your Path: /other\r\nYour Data: \r\n") << server().describe();
  EXPECT_TRUE(endless.sendFailed()) << "still open " << secondsOf(closedAfter) << " s after its head";
  EXPECT_GE(closedAfter, kLinger - kClockSlack);
  EXPECT_LE(closedAfter, kLinger + kLate);
  EXPECT_GE(otherAfter, kLinger - kClockSlack);
  EXPECT_LE(otherAfter, kLinger + kLate);
}

TEST_F(OrderlyClose, ClientThatFloodsIsClosedAfter8MiB) {
  // Behind a GET that leaves its body unread, the client sends as fast as it can: long before
  // 2 s pass on loopback, the server has dropped 8 MiB and closes. The client got to send that,
  // and more only by what the buffers held: the server's receive buffer (kept small in this
  // test's own namespace, where the system allows), its own send buffer (kept small), and one
  // read's worth of what came with the head; the margin is generous beyond them.
  constexpr std::size_t kDropped = 8u << 20;  // the README's
  {
    std::ofstream sizes("/proc/sys/net/ipv4/tcp_rmem");
    sizes << "4096 131072 262144";
  }
  std::size_t receiveBuffer = 0;
  {
    std::ifstream sizes("/proc/sys/net/ipv4/tcp_rmem");
    std::size_t least = 0, usual = 0;
    sizes >> least >> usual >> receiveBuffer;
  }
  ASSERT_GT(receiveBuffer, 0u) << "no TCP buffer sizes in /proc/sys/net/ipv4";
  FloodingClient flood(64 * 1024);
  ASSERT_TRUE(flood.connected());
  const std::string head = "GET /flood HTTP/1.0\r\nContent-Length: 1099511627776\r\n\r\n";
  ASSERT_EQ(flood.send(head), head.size());
  EXPECT_EQ(bodyOf(flood.receiveAll()), "Your Path: /flood\r\nYour Data: \r\n") << server().describe();
  EXPECT_TRUE(flood.ended()) << "no orderly end after the answer";

  const std::size_t most = kDropped + receiveBuffer + flood.sendBuffer() + (1u << 20);
  const std::string block(1 << 20, 'f');
  const auto start = Clock::now();
  std::size_t sent = 0;
  while (flood.error() == 0 && sent <= most) sent += flood.send(block);
  const double seconds = secondsOf(Clock::now() - start);
  std::printf("sent %zu bytes in %.3f s before the close (the server's receive buffer at most %zu, the client's "
              "send buffer %zu)\n",
              sent, seconds, receiveBuffer, flood.sendBuffer());
  EXPECT_TRUE(flood.error() == ECONNRESET || flood.error() == EPIPE) << "send error " << flood.error();
  EXPECT_GE(sent, kDropped) << "closed before 8 MiB came";
  EXPECT_LE(sent, most) << "still reading long past 8 MiB";
  expectServing("a client that floods");
}

}  // namespace
