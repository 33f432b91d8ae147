// The echo program end to end: each test starts it as a child in a network namespace of its
// own, with its console on pipes or on a terminal, talks to its fixed ports over loopback and
// kills it by its pid. Every wait is bounded.
//
// The same tests run the Linux build and, under Wine, the Windows build. The environment
// names the program and its system's conventions; unset, they are the Linux build's:
//   ECHO_SERVER_CMD          shell command that starts the program, e.g. "wine /path/echo-server.exe"
//   ECHO_LINE_END            its console line end: lf or crlf
//   ECHO_ADDR_IN_USE         error number of a bind to a port another program holds
//   ECHO_CONN_RESET          error number of a receive from a peer that reset
//   ECHO_CASE_CLEANUP        shell command run in the case's namespace before and after each
//                            case, to end what the program's system left behind (wineserver)
//   ECHO_SEND_MISSES_RESET   1 where a blocked send never learns of a reset (Wine 8)
//   ECHO_WAIT_MISSES_RESET   1 where a receive after a wait for input sees a reset as an end of
//                            stream (Wine 8, after select)
// A launcher that runs the program in a machine of its own (an emulated guest reached through
// port forwards on loopback) also sets:
//   ECHO_PEER_ADDRESS        the address the program sees this test's connections come from
//   ECHO_START_SECONDS       how long a start may take (default 60)
//   ECHO_CLOCK_SKEW_SECONDS  how far the program's clock may be from this one's (default 0)
//   ECHO_BLOCK_PORT_VAR      name of the launcher's variable that makes another program take a
//                            port in the program's machine before it starts; unset, the test
//                            takes the port itself
//   ECHO_FRESH_MACHINE       1 where each start boots a new machine, so no connection of an
//                            earlier run can be left in TIME_WAIT
//   ECHO_CONCURRENT_ECHO_LOSES  why the system under the program may return an empty echo to
//                            one of several concurrent clients; set, that case is skipped
//   ECHO_SERVER_STATE_HIDDEN why this test cannot see the program's sockets (to reset a peer
//                            only once the program waits for input); set, that case is skipped
//   ECHO_NO_TERMINAL         why the program cannot be given a terminal; set, those cases are skipped

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fault/NetworkNamespace.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint16_t kHttpPort = 5000;
constexpr std::uint16_t kTcpPort = 5001;
// Everything here takes milliseconds; this only ends a test that would otherwise hang, also
// on a loaded machine.
constexpr auto kTimeout = 30s;
constexpr auto kCleanupTimeout = 60s;

/// The program under test and the conventions of the system it runs on.
struct Conventions {
  std::string command;  ///< shell command; empty runs the Linux build directly
  std::string lineEnd = "\n";
  int addressInUse = EADDRINUSE;
  int connectionReset = ECONNRESET;
  std::string cleanup;
  bool sendMissesReset = false;
  bool waitMissesReset = false;
  // A cold start under Wine includes its server and services; in a guest, its boot.
  std::chrono::seconds startTimeout{60};
  std::string peerAddress = "127.0.0.1";
  long clockSkew = 0;  ///< seconds
  std::string blockPortVariable;
  bool freshMachine = false;
  std::string concurrentEchoLoses;
  std::string serverStateHidden;
  std::string noTerminal;
};

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

int numberIn(const char* name, int fallback) {
  std::string text = environment(name);
  if (text.empty()) return fallback;
  std::size_t used = 0;
  int number = std::stoi(text, &used);
  if (used != text.size()) throw std::invalid_argument(std::string(name) + " is not a number: " + text);
  return number;
}

Conventions readConventions() {
  Conventions c;
  c.command = environment("ECHO_SERVER_CMD");
  std::string lineEnd = environment("ECHO_LINE_END");
  if (lineEnd == "crlf") c.lineEnd = "\r\n";
  else if (!lineEnd.empty() && lineEnd != "lf") throw std::invalid_argument("ECHO_LINE_END must be lf or crlf");
  c.addressInUse = numberIn("ECHO_ADDR_IN_USE", EADDRINUSE);
  c.connectionReset = numberIn("ECHO_CONN_RESET", ECONNRESET);
  c.cleanup = environment("ECHO_CASE_CLEANUP");
  c.sendMissesReset = environment("ECHO_SEND_MISSES_RESET") == "1";
  c.waitMissesReset = environment("ECHO_WAIT_MISSES_RESET") == "1";
  if (!environment("ECHO_PEER_ADDRESS").empty()) c.peerAddress = environment("ECHO_PEER_ADDRESS");
  c.startTimeout = std::chrono::seconds(numberIn("ECHO_START_SECONDS", 60));
  c.clockSkew = numberIn("ECHO_CLOCK_SKEW_SECONDS", 0);
  c.blockPortVariable = environment("ECHO_BLOCK_PORT_VAR");
  c.freshMachine = environment("ECHO_FRESH_MACHINE") == "1";
  c.concurrentEchoLoses = environment("ECHO_CONCURRENT_ECHO_LOSES");
  c.serverStateHidden = environment("ECHO_SERVER_STATE_HIDDEN");
  c.noTerminal = environment("ECHO_NO_TERMINAL");
  return c;
}

const Conventions& conventions() {
  static const Conventions c = readConventions();
  return c;
}

/// A console line as the program writes it.
std::string line(const std::string& text) { return text + conventions().lineEnd; }

std::string banner() {
  return line("\r\n\r\nTCP Server 监听端口：5001\r\nHTTP Server监听端口：5000\r\n"
              "准备就绪，等待客户端接入......\r\n\r\n");
}
const std::string kTcpPortTaken = "端口5001被占用，请关闭5001端口并重启本软件";
const std::string kHttpPortTaken = "端口5000被占用，请关闭5000端口并重启本软件";
const std::string kNewConnect = "new connect";

std::string regexEscaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

/// An error text as the program shows it: the call, the system's error number and, where the
/// system has one, its message.
std::string errorPattern(const std::string& call, int number) {
  return regexEscaped(call) + ": error " + std::to_string(number) + "(: [^\r\n]+)?";
}

/// How many whole console lines in text match pattern.
int linesMatching(const std::string& text, const std::string& pattern) {
  const std::regex whole(pattern);
  const std::string& end = conventions().lineEnd;
  int n = 0;
  for (std::size_t at = 0, next; (next = text.find(end, at)) != std::string::npos; at = next + end.size())
    n += std::regex_match(text.begin() + at, text.begin() + next, whole) ? 1 : 0;
  return n;
}

bool hasLineMatching(const std::string& text, const std::string& pattern) { return linesMatching(text, pattern) > 0; }

/// What a terminal shows of the bytes written to it: control sequences (ESC [ ... final byte,
/// ESC ] ... BEL or ESC \, and ESC with one more byte) take no place on the screen.
std::string shownOnTerminal(const std::string& bytes) {
  static const std::regex controls("\x1b(\\[[0-?]*[ -/]*[@-~]|\\][^\x07\x1b]*(\x07|\x1b\\\\)|[@-Z\\\\-_])");
  return std::regex_replace(bytes, controls, "");
}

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
  std::ifstream table("/proc/thread-self/net/tcp");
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

/// The server's end of a loopback connection, as /proc/net/tcp shows it.
struct ServerEnd {
  bool found = false;
  std::string inode;
  unsigned long unread = 0;  ///< bytes in its receive queue
};

ServerEnd serverEndOf(const Fd& client, std::uint16_t servicePort) {
  sockaddr_in self{};
  socklen_t size = sizeof self;
  ServerEnd end;
  if (::getsockname(client.get(), reinterpret_cast<sockaddr*>(&self), &size) != 0) return end;
  std::ifstream table("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(table, line);  // column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode;
    if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) != servicePort ||
        std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16) != ntohs(self.sin_port))
      continue;
    end.found = true;
    end.inode = inode;
    end.unread = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return end;
}

std::vector<std::string> directory(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(d);
  }
  return names;
}

std::string linkTarget(const std::string& path) {
  char target[256];
  ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

/// True when the poll set at address (count entries) in the process's memory asks for input
/// on a descriptor that held() names.
template <class Held>
bool pollsForInput(const std::string& process, unsigned long address, unsigned long count, Held held) {
  Fd memory(::open((process + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  if (!memory.valid() || count == 0 || count > 64) return false;
  std::vector<pollfd> set(count);
  std::size_t bytes = count * sizeof(pollfd);
  if (::pread(memory.get(), set.data(), bytes, static_cast<off_t>(address)) != static_cast<ssize_t>(bytes)) return false;
  return std::any_of(set.begin(), set.end(), [&](const pollfd& p) { return held(p.fd) && (p.events & POLLIN); });
}

/// Whether some process waits for input on the socket: a thread blocked in a receive on it or
/// in a poll for it, or an epoll set that watches it for input (how Wine's server holds a
/// pending receive).
bool awaitedForInput(const std::string& inode) {
  const std::string socket = "socket:[" + inode + "]";
  for (const std::string& pid : directory("/proc")) {
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string base = "/proc/" + pid;
    std::vector<long> holding;
    std::vector<std::string> epolls;
    for (const std::string& fd : directory(base + "/fd")) {
      std::string target = linkTarget(base + "/fd/" + fd);
      if (target == socket) holding.push_back(std::stol(fd));
      else if (target == "anon_inode:[eventpoll]") epolls.push_back(fd);
    }
    if (holding.empty()) continue;
    auto held = [&](long fd) { return std::find(holding.begin(), holding.end(), fd) != holding.end(); };
    for (const std::string& task : directory(base + "/task")) {
      std::ifstream call(base + "/task/" + task + "/syscall");
      long number = -1;
      std::string firstArgument, secondArgument;
      if (!(call >> number >> firstArgument >> secondArgument)) continue;  // "running"
      bool receives = number == SYS_read || number == SYS_recvfrom || number == SYS_recvmsg || number == SYS_recvmmsg;
      if (receives && held(std::stol(firstArgument, nullptr, 16))) return true;
      if ((number == SYS_poll || number == SYS_ppoll) &&
          pollsForInput(base, std::stoul(firstArgument, nullptr, 16), std::stoul(secondArgument, nullptr, 16), held))
        return true;
    }
    for (const std::string& epoll : epolls) {
      std::ifstream info(base + "/fdinfo/" + epoll);
      std::string line;
      while (std::getline(info, line)) {
        long fd = -1;
        unsigned events = 0;
        if (std::sscanf(line.c_str(), "tfd: %ld events: %x", &fd, &events) == 2 && held(fd) && (events & EPOLLIN))
          return true;
      }
    }
  }
  return false;
}

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

/// The moment of a broken-down time; the time is UTC or local, as utc says.
std::time_t momentOf(std::tm tm, bool utc) { return utc ? ::timegm(&tm) : std::mktime(&tm); }

/// Where the program's console goes.
enum class ConsoleKind {
  Pipes,     ///< standard output and standard error on pipes of their own
  Terminal,  ///< both on one pseudo-terminal, as in a console window
};

/// Runs a shell command and waits for it, within a bound; false when it failed or hung.
bool runCommand(const std::string& command) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto deadline = Clock::now() + kCleanupTimeout;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class EchoServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!network_.entered()) {
      // The ports are the machine's then; ctest keeps these tests apart from the others that use them.
      static bool told = false;
      if (!told) std::cerr << "running on the machine's own network: " << network_.error() << "\n";
      told = true;
    }
    // Whatever an earlier run left of the program's system must not serve this case.
    if (!conventions().cleanup.empty()) ASSERT_TRUE(runCommand(conventions().cleanup)) << conventions().cleanup;
  }

  void TearDown() override {
    stopServer();
    if (!conventions().cleanup.empty()) EXPECT_TRUE(runCommand(conventions().cleanup)) << conventions().cleanup;
  }

  void startServer(ConsoleKind console = ConsoleKind::Pipes) {
    out_.clear();
    err_.clear();
    const Conventions& c = conventions();
    std::vector<std::string> args = c.command.empty() ? std::vector<std::string>{ECHO_SERVER_PATH}
                                                      : std::vector<std::string>{"/bin/sh", "-c", "exec " + c.command};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (console == ConsoleKind::Pipes || std::strncmp(*e, "LC_ALL=", 7) != 0) env.emplace_back(*e);
    // The terminal shows UTF-8, whatever locale the test run has (Wine writes a console's text
    // to its terminal in the locale's character set).
    if (console == ConsoleKind::Terminal) env.emplace_back("LC_ALL=C.UTF-8");
    if (blockedPort_ != 0) env.push_back(c.blockPortVariable + "=" + std::to_string(blockedPort_));
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    for (std::string& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    // Standard input: nothing, or the terminal that is also standard output and error.
    Fd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    Fd outWrite, errWrite;
    if (console == ConsoleKind::Pipes) {
      int out[2], err[2];
      ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
      ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
      outPipe_.reset(out[0]);
      outWrite.reset(out[1]);
      errPipe_.reset(err[0]);
      errWrite.reset(err[1]);
    } else {
      ASSERT_NO_FATAL_FAILURE(openTerminal(input));
      errPipe_.reset();
    }
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // A session of its own: the program meets no terminal but the one it is given.
      ::setsid();
      if (console == ConsoleKind::Terminal) ::ioctl(input.get(), TIOCSCTTY, 0);
      ::dup2(input.get(), STDIN_FILENO);
      ::dup2(console == ConsoleKind::Pipes ? outWrite.get() : input.get(), STDOUT_FILENO);
      ::dup2(console == ConsoleKind::Pipes ? errWrite.get() : input.get(), STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }

  /// Opens a pseudo-terminal: outPipe_ reads what the program writes to terminal, its other
  /// end. The line discipline passes bytes unchanged, so the test sees what the program wrote.
  void openTerminal(Fd& terminal) {
    outPipe_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(outPipe_.valid()) << std::strerror(errno);
    ASSERT_EQ(::grantpt(outPipe_.get()), 0);
    ASSERT_EQ(::unlockpt(outPipe_.get()), 0);
    char name[64];
    ASSERT_EQ(::ptsname_r(outPipe_.get(), name, sizeof name), 0);
    terminal.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(terminal.valid()) << name << ": " << std::strerror(errno);
    termios mode{};
    ASSERT_EQ(::tcgetattr(terminal.get(), &mode), 0);
    ::cfmakeraw(&mode);
    ASSERT_EQ(::tcsetattr(terminal.get(), TCSANOW, &mode), 0);
  }

  /// Takes port away before the program starts: here, or in the program's machine by its launcher.
  ::testing::AssertionResult takePort(std::uint16_t port) {
    if (!conventions().blockPortVariable.empty()) {
      blockedPort_ = port;
      return ::testing::AssertionSuccess();
    }
    blocker_ = listenOn(port);
    if (blocker_.valid()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "cannot take port " << port << " for the test: " << std::strerror(errno);
  }

  /// Starts the server and waits until both ports listen.
  void startServerReady(ConsoleKind console = ConsoleKind::Pipes) {
    ASSERT_NO_FATAL_FAILURE(startServer(console));
    bool ready = waitUntil([] { return hasSocketIn(kHttpPort, kListen) && hasSocketIn(kTcpPort, kListen); },
                           [this] { return portMessageShown() || !serverAlive(); }, conventions().startTimeout);
    ASSERT_TRUE(ready) << "stdout: " << out_ << "\nstderr: " << err_;
  }

  /// Kills the server (by its pid only) and reaps it; what it wrote stays readable.
  void stopServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    while (pump(0ms)) {
    }
    outPipe_.reset();
    errPipe_.reset();
  }

  /// Reaps the server once it has ended, so its pid is never killed after it may be reused.
  bool serverAlive() {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) != 0) pid_ = -1;
    return pid_ > 0;
  }

  bool portMessageShown() const {
    return out_.find(kTcpPortTaken) != std::string::npos || out_.find(kHttpPortTaken) != std::string::npos;
  }

  /// Appends what the server wrote to out_ and err_, waiting at most wait for the first
  /// bytes; false when nothing came.
  bool pump(std::chrono::milliseconds wait) {
    pollfd p[2] = {{outPipe_.get(), POLLIN, 0}, {errPipe_.get(), POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(wait.count())) <= 0) return false;
    char chunk[4096];
    std::string* sinks[2] = {&out_, &err_};
    bool got = false;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::read(p[i].fd, chunk, sizeof chunk);
      if (n > 0) sinks[i]->append(chunk, static_cast<std::size_t>(n));
      got = got || n > 0;
    }
    return got;
  }

  /// Keeps reading the console until done() holds, giveUp() holds or the time is up.
  bool waitUntil(const std::function<bool()>& done, const std::function<bool()>& giveUp = [] { return false; },
                 Clock::duration limit = kTimeout) {
    auto deadline = Clock::now() + limit;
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

  /// Waits for the whole banner, which may come after the ports listen.
  bool waitForBanner() {
    const std::string b = banner();
    return waitUntil([&] { return out_.size() >= b.size(); }) && out_.compare(0, b.size(), b) == 0;
  }

  /// Waits, as long as a start may take, until done() holds or the server has ended.
  bool waitWhileStarting(const std::function<bool()>& done) {
    return waitUntil(done, [this] { return !serverAlive(); }, conventions().startTimeout);
  }

  /// Waits until text (out_ or err_) holds times lines that match pattern.
  bool waitForLines(const std::string& text, const std::string& pattern, int times = 1) {
    return waitUntil([&] { return linesMatching(text, pattern) >= times; });
  }

  fault::NetworkNamespace network_;  // entered first, left last
  pid_t pid_ = -1;
  Fd blocker_;
  std::uint16_t blockedPort_ = 0;  ///< taken by the launcher
  Fd outPipe_, errPipe_;
  std::string out_, err_;
};

TEST_F(EchoServerTest, WritesExactlyTheBannerWhenBothPortsAreFree) {
  ASSERT_NO_FATAL_FAILURE(startServerReady());
  EXPECT_TRUE(waitForBanner()) << out_;
  watchFor(50ms);
  EXPECT_EQ(out_, banner());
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
  EXPECT_TRUE(waitForStdout(line(kNewConnect), 7));
  std::string expected = banner();
  for (int i = 0; i < 7; ++i) expected += line(kNewConnect);
  EXPECT_EQ(out_, expected);
}

TEST_F(EchoServerTest, TcpServesTwoClientsAtOnceAndAnnouncesEachAsItConnects) {
  ASSERT_NO_FATAL_FAILURE(startServerReady());
  Fd first = connectTo(kTcpPort);
  ASSERT_TRUE(first.valid());
  ASSERT_TRUE(waitForStdout(line(kNewConnect), 1)) << out_;
  Fd second = connectTo(kTcpPort);
  ASSERT_TRUE(second.valid());
  ASSERT_TRUE(waitForStdout(line(kNewConnect), 2)) << out_;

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
  EXPECT_EQ(out_, banner() + line(kNewConnect) + line(kNewConnect));
}

TEST_F(EchoServerTest, TcpEchoesEightClientsAtOnceEachItsOwnBytes) {
  if (!conventions().concurrentEchoLoses.empty())
    GTEST_SKIP() << "ECHO_CONCURRENT_ECHO_LOSES: " << conventions().concurrentEchoLoses;
  ASSERT_NO_FATAL_FAILURE(startServerReady());
  constexpr int kClients = 8, kBatches = 3;
  for (int batch = 0; batch < kBatches; ++batch) {
    // Client i sends 5000 + 977 i bytes of the value i, ends its sending and reads to the end.
    std::vector<std::string> sent(kClients), back(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      sent[i].assign(5000 + 977 * i, static_cast<char>(i));
      clients.emplace_back([&, i] { back[i] = tcpEcho(sent[i]); });
    }
    for (std::thread& t : clients) t.join();
    for (int i = 0; i < kClients; ++i)
      EXPECT_TRUE(back[i] == sent[i]) << "batch " << batch << ", client " << i << ": " << back[i].size()
                                      << " bytes back of " << sent[i].size();
  }
  EXPECT_TRUE(waitForStdout(line(kNewConnect), kClients * kBatches)) << out_;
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
    const long skew = conventions().clockSkew;
    EXPECT_GE(momentOf(sent, true), before - skew) << *dateLine;
    EXPECT_LE(momentOf(sent, true), after + skew) << *dateLine;

    // 127.0.0.1 - - [15/Dec/2026 09:45:27] "GET /abc?x=1 HTTP/1.1" 200 -
    ASSERT_TRUE(waitForStderrLines(++logLines)) << err_;
    std::size_t lineStart = err_.rfind('\n', err_.size() - 2);
    std::string log = err_.substr(lineStart == std::string::npos ? 0 : lineStart + 1);
    const std::string prefix = conventions().peerAddress + " - - [";
    ASSERT_GT(log.size(), prefix.size() + 20);
    EXPECT_EQ(log.substr(0, prefix.size()), prefix) << log;
    std::string stamp = log.substr(prefix.size(), 20);
    std::tm logged{};
    const char* end = ::strptime(stamp.c_str(), "%d/%b/%Y %H:%M:%S", &logged);
    EXPECT_TRUE(end && *end == '\0' && std::regex_match(stamp, std::regex(R"(\d\d/[A-Z][a-z]{2}/\d{4} \d\d:\d\d:\d\d)")))
        << log;
    logged.tm_isdst = -1;
    EXPECT_GE(momentOf(logged, false), before - skew) << log;
    EXPECT_LE(momentOf(logged, false), after + skew) << log;
    EXPECT_EQ(log.substr(prefix.size() + 20), line("] \"" + c.requestLine + "\" 200 -"));
  }
  EXPECT_TRUE(waitForBanner()) << out_;
  EXPECT_EQ(out_, banner());
}

TEST_F(EchoServerTest, HttpRefusesWhatItDoesNotServeWithTheStatusThatSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(startServerReady());
  const std::pair<const char*, const char*> cases[] = {
      {"HEAD / HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
      {"get / HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
      {"GET / HTTP/2.0\r\n\r\n", "HTTP/1.0 505 HTTP Version Not Supported"},
      {"garbage\r\n\r\n", "HTTP/1.0 400 Bad Request"},
  };
  for (const auto& [request, status] : cases) {
    SCOPED_TRACE(request);
    Received r = httpRequest(request);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.data.substr(0, r.data.find("\r\n")), status) << r.data;
  }
  EXPECT_EQ(httpRequest("GET /after HTTP/1.0\r\n\r\n").data.substr(0, 17), "HTTP/1.0 200 OK\r\n");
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

/// True when text is the banner, the system's error for a bind to a taken port and message,
/// then the lines after, and nothing else.
::testing::AssertionResult heldWithMessage(const std::string& text, const std::string& message,
                                           const std::string& after = "") {
  std::string pattern = regexEscaped(banner()) + errorPattern("bind", conventions().addressInUse) +
                        regexEscaped(conventions().lineEnd + line(message) + after);
  if (std::regex_match(text, std::regex(pattern))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "console:\n" << text;
}

TEST_F(EchoServerTest, HoldsWithAMessageWhenTheTcpPortIsTaken) {
  ASSERT_TRUE(takePort(kTcpPort));
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_TRUE(waitWhileStarting([this] { return out_.find(line(kTcpPortTaken)) != std::string::npos; })) << out_;
  watchFor(300ms);
  EXPECT_TRUE(serverAlive());
  EXPECT_TRUE(heldWithMessage(out_, kTcpPortTaken));
  EXPECT_EQ(err_, "");
  EXPECT_FALSE(hasSocketIn(kHttpPort, kListen));
  errno = 0;
  EXPECT_FALSE(connectTo(kHttpPort).valid());
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST_F(EchoServerTest, HoldsWithAMessageWhenTheHttpPortIsTakenAndKeepsEchoingTcp) {
  ASSERT_TRUE(takePort(kHttpPort));
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_TRUE(waitWhileStarting([this] { return out_.find(line(kHttpPortTaken)) != std::string::npos; })) << out_;
  EXPECT_TRUE(heldWithMessage(out_, kHttpPortTaken));
  // Where the program runs in a guest, its port is forwarded only once it listens there.
  ASSERT_TRUE(waitUntil([] { return hasSocketIn(kTcpPort, kListen); }));
  EXPECT_EQ(tcpEcho("still here"), "still here");
  EXPECT_TRUE(waitForStdout(line(kNewConnect)));
  EXPECT_TRUE(serverAlive());
  EXPECT_TRUE(heldWithMessage(out_, kHttpPortTaken, line(kNewConnect)));
}

TEST_F(EchoServerTest, RestartsAtOnceOverConnectionsLeftInTimeWait) {
  if (conventions().freshMachine)
    GTEST_SKIP() << "ECHO_FRESH_MACHINE: each start boots a new machine, where no earlier connection can be in TIME_WAIT";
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
  EXPECT_TRUE(waitForBanner()) << out_;
  EXPECT_EQ(tcpEcho("again"), "again");
  Received r = httpRequest("GET /again?y=2 HTTP/1.0\r\n\r\n");
  EXPECT_NE(r.data.find("\r\n\r\nYour Path: /again\r\nYour Data: y=2\r\n"), std::string::npos) << r.data;
  EXPECT_TRUE(waitForStdout(line(kNewConnect)));
  EXPECT_EQ(out_, banner() + line(kNewConnect));
}

TEST_F(EchoServerTest, KeepsServingAfterPeersResetOrSendBadRequestsAndReportsEachReset) {
  if (!conventions().serverStateHidden.empty())
    GTEST_SKIP() << "ECHO_SERVER_STATE_HIDDEN: " << conventions().serverStateHidden;
  ASSERT_NO_FATAL_FAILURE(startServerReady());
  const std::string reset = errorPattern("recv", conventions().connectionReset);
  // Each peer resets only once the server has read all it sent and waits for more, so the
  // reset meets a receive (Wine shows a reset that comes between receives as an end of stream).
  auto sendThenReset = [this](std::uint16_t port, const std::string& data, const std::string& echo) {
    Fd c = connectTo(port);
    ASSERT_TRUE(c.valid());
    ASSERT_TRUE(sendAll(c.get(), data));
    EXPECT_EQ(receive(c.get(), echo.size()).data, echo);
    ASSERT_TRUE(waitUntil([&] {
      ServerEnd end = serverEndOf(c, port);
      return end.found && end.unread == 0 && awaitedForInput(end.inode);
    })) << "the server does not wait for more";
    resetConnection(c);
  };
  struct Peer {
    const char* what;
    std::function<void()> act;
    const std::string& console;  ///< where the server reports it
    std::string report;
    bool afterWait = false;  ///< the HTTP service waits for input before it receives
  };
  const Peer peers[] = {
      // The HTTP layer reports a failure that escapes the handler, naming the peer.
      {"reset inside the HTTP head",
       [&] { sendThenReset(kHttpPort, "GET /abc HTTP/1.0\r\nHost: 127.0", ""); },
       err_, "error serving " + regexEscaped(conventions().peerAddress) + R"(:\d+: )" + reset, true},
      {"reset inside a POST body",
       [&] { sendThenReset(kHttpPort, "POST /p HTTP/1.0\r\nContent-Length: 100\r\n\r\nonly ten b", ""); },
       out_, reset, true},
      {"POST body that is not UTF-8",
       [] {
         Received r = httpRequest("POST /p HTTP/1.0\r\nContent-Length: 3\r\n\r\n\xff\xfe\xfd");
         EXPECT_TRUE(r.closed);
       },
       out_, R"(POST body is not valid UTF-8 \(at byte 0\))"},
      {"reset while idle on the TCP echo", [&] { sendThenReset(kTcpPort, "abc", "abc"); }, out_, reset},
  };
  // Wine shows a reset that a receive meets after select as an end of stream: the request is
  // then answered as far as it came, and no report can be asked for.
  const bool reportsAfterWait = !conventions().waitMissesReset;
  int reports = 0;
  for (const Peer& peer : peers) {
    SCOPED_TRACE(peer.what);
    int before = linesMatching(peer.console, peer.report);
    peer.act();
    if (!peer.afterWait || reportsAfterWait) {
      EXPECT_TRUE(waitForLines(peer.console, peer.report, before + 1)) << "stdout: " << out_ << "\nstderr: " << err_;
      if (peer.report.find(reset) != std::string::npos) ++reports;
    }
    ASSERT_TRUE(serverAlive());
    Received r = httpRequest("GET /next HTTP/1.0\r\n\r\n");
    EXPECT_NE(r.data.find("\r\n\r\nYour Path: /next\r\nYour Data: \r\n"), std::string::npos) << r.data;
    EXPECT_EQ(tcpEcho("next"), "next");
  }
  // Each reset is reported once, and nothing else failed. Where a reset passed for an end of
  // stream, the answer to what had come may or may not meet the reset when it is sent.
  std::string both = out_ + err_;
  if (!reportsAfterWait)
    both = std::regex_replace(both, std::regex("send: error " + std::to_string(conventions().connectionReset)), "");
  const std::regex anyError(": error \\d+");
  EXPECT_EQ(std::distance(std::sregex_iterator(both.begin(), both.end(), anyError), std::sregex_iterator()), reports)
      << "stdout: " << out_ << "\nstderr: " << err_;
  EXPECT_TRUE(serverAlive());
}

// Wine 8 has been seen never to return from a send blocked on a full buffer once the peer
// has reset, where Windows fails it: the thread would wait for ever and its report never come.
TEST_F(EchoServerTest, ReportsAnEchoItCannotSendToAPeerThatResetAndGoesOn) {
  if (conventions().sendMissesReset)
    GTEST_SKIP() << "ECHO_SEND_MISSES_RESET: this system's blocked send never learns of a reset";
  ASSERT_NO_FATAL_FAILURE(startServerReady());
  // Fill both directions' buffers without reading, so the server is stuck in a send.
  Fd c = connectTo(kTcpPort);
  ASSERT_TRUE(c.valid());
  std::string block(64 * 1024, 'z');
  bool full = false;
  for (int i = 0; i < 1024 && !full; ++i) {
    pollfd p{c.get(), POLLOUT, 0};
    full = ::poll(&p, 1, 200) == 0;
    if (!full) ASSERT_GT(::send(c.get(), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT), 0);
  }
  ASSERT_TRUE(full) << "the server read everything sent to it";
  resetConnection(c);
  EXPECT_TRUE(waitForLines(out_, "(send|recv): error " + std::to_string(conventions().connectionReset) + "(: [^\r\n]+)?"))
      << out_;
  EXPECT_EQ(tcpEcho("next"), "next");
  EXPECT_TRUE(serverAlive());
}

// A console window: the program's texts, Chinese ones included, arrive whole on a terminal
// (the Windows build writes UTF-16 to a console there, not bytes).
TEST_F(EchoServerTest, ShowsTheBannerConnectionsAndTheAccessLogWholeOnATerminal) {
  if (!conventions().noTerminal.empty()) GTEST_SKIP() << "ECHO_NO_TERMINAL: " << conventions().noTerminal;
  ASSERT_NO_FATAL_FAILURE(startServerReady(ConsoleKind::Terminal));
  const std::string b = banner();
  auto shown = [this] { return shownOnTerminal(out_); };
  EXPECT_TRUE(waitUntil([&] { return shown().size() >= b.size(); })) << out_;
  EXPECT_EQ(shown().substr(0, b.size()), b) << out_;
  EXPECT_EQ(tcpEcho("abc"), "abc");
  EXPECT_TRUE(waitUntil([&] { return shown().find(line(kNewConnect)) != std::string::npos; })) << out_;
  EXPECT_NE(httpRequest("GET /tty?x=1 HTTP/1.0\r\n\r\n").data.find("Your Path: /tty"), std::string::npos);
  const std::string log = regexEscaped(conventions().peerAddress) + R"( - - \[\d\d/[A-Z][a-z]{2}/\d{4} \d\d:\d\d:\d\d\] "GET /tty\?x=1 HTTP/1\.0" 200 -)";
  EXPECT_TRUE(waitUntil([&] { return hasLineMatching(shown(), log); })) << out_;
  EXPECT_TRUE(std::regex_match(shown(), std::regex(regexEscaped(b + line(kNewConnect)) + log +
                                                    regexEscaped(conventions().lineEnd))))
      << out_;
}

TEST_F(EchoServerTest, ShowsThePortMessageWholeOnATerminal) {
  if (!conventions().noTerminal.empty()) GTEST_SKIP() << "ECHO_NO_TERMINAL: " << conventions().noTerminal;
  ASSERT_TRUE(takePort(kHttpPort));
  ASSERT_NO_FATAL_FAILURE(startServer(ConsoleKind::Terminal));
  ASSERT_TRUE(waitWhileStarting([this] { return shownOnTerminal(out_).find(line(kHttpPortTaken)) != std::string::npos; }))
      << out_;
  EXPECT_TRUE(heldWithMessage(shownOnTerminal(out_), kHttpPortTaken));
}

}  // namespace
