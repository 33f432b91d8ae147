// The echo-server executable end to end: each test starts it as a child with its console on
// pipes, talks to its fixed ports over loopback and kills it by its pid. Every wait is bounded.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint16_t kHttpPort = 5000;
constexpr std::uint16_t kTcpPort = 5001;
// Everything here takes milliseconds; this only ends a test that would otherwise hang, also
// on a loaded machine.
constexpr auto kTimeout = 30s;

const std::string kBanner =
    "\r\n\r\nTCP Server 监听端口：5001\r\nHTTP Server监听端口：5000\r\n"
    "准备就绪，等待客户端接入......\r\n\r\n\n";
const std::string kTcpPortTaken = "端口5001被占用，请关闭5001端口并重启本软件\n";
const std::string kHttpPortTaken = "端口5000被占用，请关闭5000端口并重启本软件\n";
const std::string kAddressInUse = "bind: error 98: Address already in use\n";
const std::string kNewConnect = "new connect\n";

// States in /proc/net/tcp.
constexpr int kTimeWait = 0x06;
constexpr int kListen = 0x0A;

int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(left, 0));
}

/// A descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

/// A connected client socket, or an invalid one with errno set.
Fd connectTo(std::uint16_t port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = loopback(port);
  if (!s.valid() || ::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fd();
  return s;
}

/// A listener on every interface, bound the way the server binds (SO_REUSEADDR too, which
/// must not let the server share a port someone listens on), to take its port away.
Fd listenOn(std::uint16_t port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  int on = 1;
  if (!s.valid() || ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.get(), 4) != 0)
    return Fd();
  return s;
}

bool sendAll(int fd, std::string_view data) {
  auto deadline = Clock::now() + kTimeout;
  while (!data.empty()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, msUntil(deadline)) <= 0) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct Received {
  std::string data;
  bool closed = false;  ///< the peer ended its sending
};

/// Reads until want bytes are in, the peer ends, or the time is up.
Received receive(int fd, std::size_t want, std::chrono::milliseconds wait = kTimeout) {
  Received r;
  auto deadline = Clock::now() + wait;
  char chunk[16384];
  while (r.data.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, msUntil(deadline)) <= 0) break;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      r.closed = true;
      break;
    }
    r.data.append(chunk, static_cast<std::size_t>(n));
  }
  return r;
}

Received receiveToEnd(int fd) { return receive(fd, std::string::npos); }

/// Sends data while reading what comes back, so neither side's buffers can fill and stall the
/// other; then ends our sending and reads to the end.
Received exchange(int fd, std::string_view data) {
  Received r;
  auto deadline = Clock::now() + kTimeout;
  char chunk[16384];
  bool sending = true;
  while (!r.closed) {
    if (sending && data.empty()) {
      ::shutdown(fd, SHUT_WR);
      sending = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, msUntil(deadline)) <= 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) r.data.append(chunk, static_cast<std::size_t>(n));
      else if (n == 0 || (errno != EAGAIN && errno != EINTR)) r.closed = true;
    }
    if (sending && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) data.remove_prefix(static_cast<std::size_t>(n));
      else if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    }
  }
  return r;
}

std::string tcpEcho(std::string_view data) {
  Fd c = connectTo(kTcpPort);
  if (!c.valid()) return "(connect failed)";
  Received r = exchange(c.get(), data);
  return r.closed ? r.data : r.data + "(no end of stream)";
}

/// Sends one request and reads the response until the server closes; our side stays open, so
/// a server that waits for our end instead of its own framing shows up as a time-out.
Received httpRequest(std::string_view request) {
  Fd c = connectTo(kHttpPort);
  if (!c.valid() || !sendAll(c.get(), request)) return {};
  return receiveToEnd(c.get());
}

/// Closes with a reset instead of an orderly end.
void resetConnection(Fd& s) {
  linger hard{1, 0};
  ::setsockopt(s.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  s.reset();
}

/// States of the IPv4 TCP sockets in our network namespace whose local port is port.
std::vector<int> socketStates(std::uint16_t port) {
  std::vector<int> states;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    std::size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) states.push_back(std::stoi(state, nullptr, 16));
  }
  return states;
}

bool hasSocketIn(std::uint16_t port, int state) {
  auto states = socketStates(port);
  return std::find(states.begin(), states.end(), state) != states.end();
}

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

/// The moment of a broken-down time; the time is UTC or local, as utc says.
std::time_t momentOf(std::tm tm, bool utc) { return utc ? ::timegm(&tm) : std::mktime(&tm); }

class EchoServerTest : public ::testing::Test {
 protected:
  void TearDown() override { stopServer(); }

  void startServer() {
    int out[2], err[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    out_.clear();
    err_.clear();
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::execl(ECHO_SERVER_PATH, ECHO_SERVER_PATH, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    outPipe_.reset(out[0]);
    errPipe_.reset(err[0]);
  }

  /// Starts the server and waits until both ports listen.
  void startServerReady() {
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_TRUE(waitUntil([] { return hasSocketIn(kHttpPort, kListen); }, [this] { return portMessageShown(); }))
        << "stdout: " << out_ << "\nstderr: " << err_;
  }

  /// Kills the server (by its pid only) and reaps it; what it wrote stays readable.
  void stopServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    pump(0ms);
    outPipe_.reset();
    errPipe_.reset();
  }

  bool serverAlive() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  bool portMessageShown() const {
    return out_.find(kTcpPortTaken) != std::string::npos || out_.find(kHttpPortTaken) != std::string::npos;
  }

  /// Appends what the server wrote to out_ and err_, waiting at most wait for the first bytes.
  void pump(std::chrono::milliseconds wait) {
    pollfd p[2] = {{outPipe_.get(), POLLIN, 0}, {errPipe_.get(), POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(wait.count())) <= 0) return;
    char chunk[4096];
    std::string* sinks[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::read(p[i].fd, chunk, sizeof chunk);
      if (n > 0) sinks[i]->append(chunk, static_cast<std::size_t>(n));
    }
  }

  /// Keeps reading the console until done() holds, giveUp() holds or the time is up.
  bool waitUntil(const std::function<bool()>& done, const std::function<bool()>& giveUp = [] { return false; }) {
    auto deadline = Clock::now() + kTimeout;
    while (!done()) {
      if (giveUp() || Clock::now() >= deadline) return false;
      pump(5ms);
    }
    return true;
  }

  /// Reads the console for a while, for checks that something does not happen.
  void watchFor(std::chrono::milliseconds span) {
    auto end = Clock::now() + span;
    while (Clock::now() < end) pump(std::chrono::milliseconds(msUntil(end)));
  }

  bool waitForStdout(const std::string& text, std::size_t times = 1) {
    return waitUntil([&] { return countOf(out_, text) >= times; });
  }

  bool waitForStderrLines(std::size_t lines) {
    return waitUntil([&] { return countOf(err_, "\n") >= lines; });
  }

  pid_t pid_ = -1;
  Fd outPipe_, errPipe_;
  std::string out_, err_;
};

TEST_F(EchoServerTest, WritesExactlyTheBannerWhenBothPortsAreFree) {
  ASSERT_NO_FATAL_FAILURE(startServerReady());
  watchFor(50ms);
  EXPECT_EQ(out_, kBanner);
  EXPECT_EQ(err_, "");
}

TEST_F(EchoServerTest, TcpEchoesEveryBlockSizeBackUnchanged) {
  ASSERT_NO_FATAL_FAILURE(startServerReady());
  std::string mixed;  // every byte value, NUL and CR LF included
  for (int i = 0; i < 300000; ++i) mixed.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
  for (std::size_t size : {3, 1, 1023, 1024, 1025, 5000, 300000}) {
    std::string data = size == 3 ? "abc" : mixed.substr(0, size);
    std::string back = tcpEcho(data);
    EXPECT_EQ(back.size(), data.size()) << "size " << size;
    EXPECT_TRUE(back == data) << "size " << size << ": bytes differ";
  }
  EXPECT_TRUE(waitForStdout(kNewConnect, 7));
  std::string expected = kBanner;
  for (int i = 0; i < 7; ++i) expected += kNewConnect;
  EXPECT_EQ(out_, expected);
}

TEST_F(EchoServerTest, TcpServesTwoClientsAtOnceAndAnnouncesEachAsItConnects) {
  ASSERT_NO_FATAL_FAILURE(startServerReady());
  Fd first = connectTo(kTcpPort);
  ASSERT_TRUE(first.valid());
  ASSERT_TRUE(waitForStdout(kNewConnect, 1)) << out_;
  Fd second = connectTo(kTcpPort);
  ASSERT_TRUE(second.valid());
  ASSERT_TRUE(waitForStdout(kNewConnect, 2)) << out_;

  // The first client stays connected and silent while the second is served.
  ASSERT_TRUE(sendAll(second.get(), "from second"));
  EXPECT_EQ(receive(second.get(), 11).data, "from second");
  std::string block(1500, 'x');
  block.replace(0, 10, "from first");
  ASSERT_TRUE(sendAll(first.get(), block));
  EXPECT_TRUE(receive(first.get(), block.size()).data == block);

  for (Fd* c : {&first, &second}) {
    ::shutdown(c->get(), SHUT_WR);
    Received rest = receiveToEnd(c->get());
    EXPECT_TRUE(rest.closed);
    EXPECT_EQ(rest.data, "");
  }
  EXPECT_EQ(out_, kBanner + kNewConnect + kNewConnect);
}

struct HttpCase {
  std::string request;
  std::string requestLine;
  std::string body;
};

TEST_F(EchoServerTest, HttpEchoesPathAndDataWithFullHeadersAndAnAccessLogLine) {
  ASSERT_NO_FATAL_FAILURE(startServerReady());
  const std::string form = "field=hello 你好&n=1";
  const HttpCase cases[] = {
      {"GET /abc?x=1 HTTP/1.1\r\nHost: 127.0.0.1:5000\r\n\r\n", "GET /abc?x=1 HTTP/1.1",
       "Your Path: /abc\r\nYour Data: x=1\r\n"},
      {"GET / HTTP/1.0\r\n\r\n", "GET / HTTP/1.0", "Your Path: /\r\nYour Data: \r\n"},
      {"GET /a%20b/c?q=1%202&r=%E4%BD HTTP/1.0\n\n", "GET /a%20b/c?q=1%202&r=%E4%BD HTTP/1.0",
       "Your Path: /a%20b/c\r\nYour Data: q=1%202&r=%E4%BD\r\n"},
      {"POST /form?dropped=1 HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(form.size()) + "\r\n\r\n" + form,
       "POST /form?dropped=1 HTTP/1.1", "Your Path: /form\r\nYour Data: " + form + "\r\n"},
      {"POST /empty HTTP/1.0\r\ncontent-length: 0\r\n\r\n", "POST /empty HTTP/1.0",
       "Your Path: /empty\r\nYour Data: \r\n"},
  };
  const std::regex date(R"(Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
  std::size_t logLines = 0;
  for (const HttpCase& c : cases) {
    SCOPED_TRACE(c.requestLine);
    const std::time_t before = std::time(nullptr);
    Received r = httpRequest(c.request);
    const std::time_t after = std::time(nullptr);
    ASSERT_TRUE(r.closed) << "no end of response: " << r.data;
    std::size_t split = r.data.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << r.data;
    std::string head = r.data.substr(0, split + 2);
    EXPECT_EQ(r.data.substr(split + 4), c.body);

    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = head.find("\r\n", at)) != std::string::npos; at = end + 2)
      lines.push_back(head.substr(at, end - at));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "HTTP/1.0 200 OK");
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has("Content-type: text/html; charset=UTF-8")) << head;
    EXPECT_TRUE(has("Content-Length: " + std::to_string(c.body.size()))) << head;
    EXPECT_TRUE(has("Content-Security-Policy: sandbox")) << head;
    EXPECT_TRUE(has("X-Content-Type-Options: nosniff")) << head;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("Server: ", 0) == 0 && l.size() > 8;
    })) << head;
    auto dateLine = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Date: ", 0) == 0; });
    ASSERT_NE(dateLine, lines.end()) << head;
    EXPECT_TRUE(std::regex_match(*dateLine, date)) << *dateLine;
    std::tm sent{};
    ASSERT_NE(::strptime(dateLine->c_str(), "Date: %a, %d %b %Y %H:%M:%S GMT", &sent), nullptr);
    // Stamped while the request was served.
    EXPECT_GE(momentOf(sent, true), before) << *dateLine;
    EXPECT_LE(momentOf(sent, true), after) << *dateLine;

    // 127.0.0.1 - - [15/Dec/2026 09:45:27] "GET /abc?x=1 HTTP/1.1" 200 -
    ASSERT_TRUE(waitForStderrLines(++logLines)) << err_;
    std::size_t lineStart = err_.rfind('\n', err_.size() - 2);
    std::string log = err_.substr(lineStart == std::string::npos ? 0 : lineStart + 1);
    const std::string prefix = "127.0.0.1 - - [";
    ASSERT_GT(log.size(), prefix.size() + 20);
    EXPECT_EQ(log.substr(0, prefix.size()), prefix) << log;
    std::string stamp = log.substr(prefix.size(), 20);
    std::tm logged{};
    const char* end = ::strptime(stamp.c_str(), "%d/%b/%Y %H:%M:%S", &logged);
    EXPECT_TRUE(end && *end == '\0' && std::regex_match(stamp, std::regex(R"(\d\d/[A-Z][a-z]{2}/\d{4} \d\d:\d\d:\d\d)")))
        << log;
    logged.tm_isdst = -1;
    EXPECT_GE(momentOf(logged, false), before) << log;
    EXPECT_LE(momentOf(logged, false), after) << log;
    EXPECT_EQ(log.substr(prefix.size() + 20), "] \"" + c.requestLine + "\" 200 -\n");
  }
  EXPECT_EQ(out_, kBanner);
}

TEST_F(EchoServerTest, HttpAnswersAPostOnlyOnceItsWholeBodyHasCome) {
  ASSERT_NO_FATAL_FAILURE(startServerReady());
  Fd c = connectTo(kHttpPort);
  ASSERT_TRUE(c.valid());
  ASSERT_TRUE(sendAll(c.get(), "POST /later HTTP/1.0\r\nContent-Length: 10\r\n\r\n0123"));
  Received early = receive(c.get(), 1, 200ms);
  EXPECT_EQ(early.data, "");
  EXPECT_FALSE(early.closed);
  ASSERT_TRUE(sendAll(c.get(), "456789"));
  Received r = receiveToEnd(c.get());
  EXPECT_TRUE(r.closed);
  const std::string body = "Your Path: /later\r\nYour Data: 0123456789\r\n";
  ASSERT_GE(r.data.size(), body.size());
  EXPECT_EQ(r.data.substr(r.data.size() - body.size()), body);
}

TEST_F(EchoServerTest, HoldsWithAMessageWhenTheTcpPortIsTaken) {
  Fd blocker = listenOn(kTcpPort);
  ASSERT_TRUE(blocker.valid()) << "cannot take port 5001 for the test: " << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_TRUE(waitForStdout(kTcpPortTaken)) << out_;
  watchFor(300ms);
  EXPECT_TRUE(serverAlive());
  EXPECT_EQ(out_, kBanner + kAddressInUse + kTcpPortTaken);
  EXPECT_EQ(err_, "");
  EXPECT_FALSE(hasSocketIn(kHttpPort, kListen));
  errno = 0;
  EXPECT_FALSE(connectTo(kHttpPort).valid());
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST_F(EchoServerTest, HoldsWithAMessageWhenTheHttpPortIsTakenAndKeepsEchoingTcp) {
  Fd blocker = listenOn(kHttpPort);
  ASSERT_TRUE(blocker.valid()) << "cannot take port 5000 for the test: " << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_TRUE(waitForStdout(kHttpPortTaken)) << out_;
  EXPECT_EQ(out_, kBanner + kAddressInUse + kHttpPortTaken);
  EXPECT_EQ(tcpEcho("still here"), "still here");
  EXPECT_TRUE(waitForStdout(kNewConnect));
  EXPECT_TRUE(serverAlive());
  EXPECT_EQ(out_, kBanner + kAddressInUse + kHttpPortTaken + kNewConnect);
}

TEST_F(EchoServerTest, RestartsAtOnceOverConnectionsLeftInTimeWait) {
  ASSERT_NO_FATAL_FAILURE(startServerReady());
  // Connections still open when the server dies leave its side of them in TIME_WAIT, and
  // so does every HTTP response, which the server ends first.
  std::vector<Fd> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(connectTo(kTcpPort));
    ASSERT_TRUE(sendAll(open.back().get(), "x"));
    ASSERT_EQ(receive(open.back().get(), 1).data, "x");
  }
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(httpRequest("GET /t HTTP/1.0\r\n\r\n").closed);
  stopServer();
  for (Fd& c : open) {
    EXPECT_TRUE(receiveToEnd(c.get()).closed);
    c.reset();
  }
  ASSERT_TRUE(waitUntil([] { return hasSocketIn(kTcpPort, kTimeWait) && hasSocketIn(kHttpPort, kTimeWait); }))
      << "the test made no TIME_WAIT leftovers on both ports";

  ASSERT_NO_FATAL_FAILURE(startServerReady());
  EXPECT_EQ(out_, kBanner);
  EXPECT_EQ(tcpEcho("again"), "again");
  Received r = httpRequest("GET /again?y=2 HTTP/1.0\r\n\r\n");
  EXPECT_NE(r.data.find("\r\n\r\nYour Path: /again\r\nYour Data: y=2\r\n"), std::string::npos) << r.data;
}

TEST_F(EchoServerTest, KeepsServingAfterPeersResetOrSendBadRequests) {
  ASSERT_NO_FATAL_FAILURE(startServerReady());
  const std::vector<std::pair<const char*, std::function<void()>>> peers = {
      {"reset inside the HTTP head",
       [] {
         Fd c = connectTo(kHttpPort);
         sendAll(c.get(), "GET /abc HTTP/1.0\r\nHost: 127.0");
         resetConnection(c);
       }},
      {"reset inside a POST body",
       [] {
         Fd c = connectTo(kHttpPort);
         sendAll(c.get(), "POST /p HTTP/1.0\r\nContent-Length: 100\r\n\r\nonly ten b");
         resetConnection(c);
       }},
      {"POST body that is not UTF-8",
       [] {
         Received r = httpRequest("POST /p HTTP/1.0\r\nContent-Length: 3\r\n\r\n\xff\xfe\xfd");
         EXPECT_TRUE(r.closed);
       }},
      {"reset while idle on the TCP echo",
       [] {
         Fd c = connectTo(kTcpPort);
         sendAll(c.get(), "abc");
         EXPECT_EQ(receive(c.get(), 3).data, "abc");
         resetConnection(c);
       }},
      {"reset while the TCP echo is sending",
       [] {
         // Fill both directions' buffers without reading, so the server is stuck in a send.
         Fd c = connectTo(kTcpPort);
         std::string block(64 * 1024, 'z');
         for (int i = 0; i < 200; ++i)
           if (::send(c.get(), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0) break;
         resetConnection(c);
       }},
  };
  for (const auto& [what, peer] : peers) {
    SCOPED_TRACE(what);
    peer();
    watchFor(50ms);
    ASSERT_TRUE(serverAlive());
    Received r = httpRequest("GET /next HTTP/1.0\r\n\r\n");
    EXPECT_NE(r.data.find("\r\n\r\nYour Path: /next\r\nYour Data: \r\n"), std::string::npos) << r.data;
    EXPECT_EQ(tcpEcho("next"), "next");
  }
  EXPECT_TRUE(serverAlive());
}

}  // namespace
