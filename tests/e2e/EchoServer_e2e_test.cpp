// The echo program end to end: each test starts it as a child in a network namespace of its
// own, with its console on pipes or on a terminal, talks to its fixed ports over loopback and
// kills it by its pid. Every wait is bounded.
//
// The same tests run the Linux build and, under Wine, the Windows build. The environment
// names the program and its system's conventions; unset, they are the Linux build's:
//   ECHO_SERVER_CMD          bash command that starts the program, e.g. "wine /path/echo-server.exe"
//   ECHO_LINE_END            its console line end: lf or crlf; it also names the system whose
//                            keep-alive the README states: crlf Windows, lf Linux
//   ECHO_ADDR_IN_USE         error number of a bind to a port another program holds
//   ECHO_CONN_RESET          error number of a receive from a peer that reset
//   ECHO_CASE_CLEANUP        bash command run in the case's namespace before and after each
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
//                            only once the program waits for input, to read their options and
//                            backlog); set, those cases are skipped
//   ECHO_NO_TERMINAL         why the program cannot be given a terminal; set, those cases are skipped
//   ECHO_SERVER_MEMORY_HIDDEN why this test cannot read the program's memory sizes in /proc;
//                            set, that case is skipped
//   ECHO_STOP_SIGNALS        the signals that ask the program to stop and the status it then
//                            ends with, as "signal:status;...", e.g. "2:exited with 0" (Wine
//                            turns SIGINT into Ctrl+C); unset: the Linux build's SIGTERM and
//                            SIGINT, and for another command, those cases are skipped
//   ECHO_STOP_ROUNDS         how many starts and stops each of those signals gets (default 100)
//   ECHO_THREAD_STACK_KIB    the stack the README states for a byte-echo thread on the program's
//                            system, checked in its memory map (default 32 for the Linux build;
//                            unset for another command, that case is skipped)

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/tcp/Socket.h"
#include "support/Eventually.h"
#include "support/LoopbackClient.h"
#include "support/NetworkNamespace.h"
#include "support/Sanitizers.h"
#include "support/ServerProcess.h"
#include "support/Sockets.h"
#include "support/TcpTable.h"
#include "support/ThreadStacks.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::hasSocketIn;
using testing_support::kHttpPort;
using testing_support::kListen;
using testing_support::kTcpPort;
using testing_support::kTimeWait;
using testing_support::KeepAliveSettings;
using testing_support::LoopbackClient;
using testing_support::ServerProcess;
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
  std::string serverMemoryHidden;
  int threadStackKiB = 0;  ///< 0: not known for this system
  /// The keep-alive the README states for the program's system; 0 where the system decides a
  /// figure itself or has no such setting.
  KeepAliveSettings keepAlive;
  /// The signals that ask the program to stop, each with the status it then ends with.
  std::vector<std::pair<int, std::string>> stopSignals;
  int stopRounds = 100;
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
  c.command = ServerProcess::commandFromEnvironment();
  std::string lineEnd = environment("ECHO_LINE_END");
  if (lineEnd == "crlf") c.lineEnd = "\r\n";
  else if (!lineEnd.empty() && lineEnd != "lf") throw std::invalid_argument("ECHO_LINE_END must be lf or crlf");
  // "after 60 s without a byte either way the server's system probes the peer every 10 s, and
  // after 6 unanswered probes (2 minutes after the last byte) the connection fails"; "on Linux
  // the connection's user time-out (TCP_USER_TIMEOUT) is the same 2 minutes"; "Windows always
  // sends 10 probes: there they come 6 s apart".
  if (c.lineEnd == "\r\n") c.keepAlive = {1, 60, 6, 0, 0};
  else c.keepAlive = {1, 60, 10, 6, 120000};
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
  c.serverMemoryHidden = environment("ECHO_SERVER_MEMORY_HIDDEN");
  // "Each byte-echo thread has a 32 KiB stack": the README's figure for the Linux build.
  c.threadStackKiB = numberIn("ECHO_THREAD_STACK_KIB", c.command.empty() ? 32 : 0);
  // The Linux build ends as the signal would end any program; Wine turns SIGINT into Ctrl+C.
  std::string stops = environment("ECHO_STOP_SIGNALS");
  if (stops.empty() && c.command.empty()) stops = "15:killed by signal 15;2:killed by signal 2";
  for (std::size_t at = 0; at < stops.size();) {
    std::size_t end = std::min(stops.find(';', at), stops.size());
    std::size_t colon = stops.find(':', at);
    if (colon >= end) throw std::invalid_argument("ECHO_STOP_SIGNALS takes signal:status;...: " + stops);
    c.stopSignals.emplace_back(std::stoi(stops.substr(at, colon - at)), stops.substr(colon + 1, end - colon - 1));
    at = end + 1;
  }
  c.stopRounds = numberIn("ECHO_STOP_ROUNDS", 100);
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

/// A listener on every interface, bound the way the server binds (SO_REUSEADDR too, which
/// must not let the server share a port someone listens on), to take its port away.
net::Socket listenOn(std::uint16_t port) {
  testing_support::useSockets();
  return net::Socket::listenTcp("0.0.0.0", port, 4);
}

std::string tcpEcho(std::string_view data) {
  LoopbackClient c(kTcpPort);
  std::string back = c.exchange(data);
  return c.ended() ? back : back + "(no end of stream)";
}

/// A response and whether the server ended the connection after it.
struct Response {
  std::string data;
  bool closed = false;
};

/// Sends one request and reads the response until the server closes; our side stays open, so
/// a server that waits for our end instead of its own framing shows up as a time-out.
Response httpRequest(std::string_view request) {
  LoopbackClient c(kHttpPort);
  if (!c.trySend(request)) return {};
  std::string data = c.receiveAll();
  return {data, c.ended()};
}

/// Closes with a reset instead of an orderly end.
void resetConnection(LoopbackClient& c) {
  c.resetOnClose();
  c.close();
}

/// The server's end of a loopback connection, as /proc/net/tcp shows it.
struct ServerEnd {
  bool found = false;
  std::string inode;
  unsigned long unread = 0;  ///< bytes in its receive queue
};

ServerEnd serverEndOf(const LoopbackClient& client, std::uint16_t servicePort) {
  const std::uint16_t self = client.localPort();
  ServerEnd end;
  for (const testing_support::TcpSocket& s : testing_support::tcpSockets())
    if (s.localPort == servicePort && s.remotePort == self) end = {true, s.inode, s.unread};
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
  if (count == 0 || count > 64) return false;
  const int memory = ::open((process + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (memory < 0) return false;
  std::vector<pollfd> set(count);
  std::size_t bytes = count * sizeof(pollfd);
  const bool read = ::pread(memory, set.data(), bytes, static_cast<off_t>(address)) == static_cast<ssize_t>(bytes);
  ::close(memory);
  return read && std::any_of(set.begin(), set.end(), [&](const pollfd& p) { return held(p.fd) && (p.events & POLLIN); });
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

using Console = ServerProcess::Console;
/// The program's two console streams.
enum class Stream { Out, Err };

/// Runs a bash command and waits for it, within a bound; false when it failed or hung.
bool runCommand(const std::string& command) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::execl("/bin/bash", "bash", "-c", command.c_str(), static_cast<char*>(nullptr));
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
    // The program's ports are fixed: on the machine's own network they are not the test's.
    if (!network_.entered()) GTEST_SKIP() << network_.error();
    // Whatever an earlier run left of the program's system must not serve this case.
    if (!conventions().cleanup.empty()) {
      ASSERT_TRUE(runCommand(conventions().cleanup)) << conventions().cleanup;
    }
  }

  void TearDown() override {
    stopServer();
    if (!conventions().cleanup.empty()) {
      EXPECT_TRUE(runCommand(conventions().cleanup)) << conventions().cleanup;
    }
  }

  /// Starts the program with its console on pipes (standard output and error apart) or on
  /// one pseudo-terminal, as in a console window.
  void startServer(Console console = Console::Pipes, std::vector<std::string> arguments = {}) {
    ServerProcess::Options options;
    options.command = conventions().command;
    options.console = console;
    options.arguments = std::move(arguments);
    // The terminal shows UTF-8, whatever locale the test run has (Wine writes a console's text
    // to its terminal in the locale's character set).
    if (console == Console::Terminal) options.environment = {"LC_ALL=C.UTF-8"};
    if (blockedPort_ != 0)
      options.environment.push_back(conventions().blockPortVariable + "=" + std::to_string(blockedPort_));
    server_ = std::make_unique<ServerProcess>(options);
  }

  /// Takes port away before the program starts: here, or in the program's machine by its
  /// launcher, which takes one port only.
  ::testing::AssertionResult takePort(std::uint16_t port) {
    if (!conventions().blockPortVariable.empty()) {
      if (blockedPort_ != 0) return ::testing::AssertionFailure() << "the launcher takes one port only";
      blockedPort_ = port;
      return ::testing::AssertionSuccess();
    }
    blockers_.push_back(listenOn(port));
    if (blockers_.back().valid()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "cannot take port " << port << " for the test: " << std::strerror(errno);
  }

  /// Starts the server and waits until both ports listen.
  void startServerReady(Console console = Console::Pipes) {
    ASSERT_NO_FATAL_FAILURE(startServer(console));
    bool ready = eventually([this] { return ServerProcess::listening() || portMessageShown() || !serverAlive(); },
                            conventions().startTimeout) &&
                 ServerProcess::listening();
    ASSERT_TRUE(ready) << "stdout: " << out() << "\nstderr: " << err();
  }

  /// Kills the server (by its pid only) and reaps it; what it wrote stays readable.
  void stopServer() {
    if (server_) server_->kill();
  }

  bool serverAlive() { return server_->alive(); }

  /// What the server wrote to standard output (on a terminal: to the terminal) and to
  /// standard error so far.
  const std::string& out() { return server_->out(); }
  const std::string& err() { return server_->err(); }
  const std::string& text(Stream stream) { return stream == Stream::Out ? out() : err(); }

  bool portMessageShown() {
    return out().find(kTcpPortTaken) != std::string::npos || out().find(kHttpPortTaken) != std::string::npos;
  }

  /// Lets the console run for a while, for checks that something does not happen.
  void watchFor(std::chrono::milliseconds span) { std::this_thread::sleep_for(span); }

  /// The program neither ends nor writes a byte more for span from now: checked all along, so
  /// the first change fails it, and the process is seen running at the end.
  ::testing::AssertionResult staysHeldAndSilent(std::chrono::milliseconds span) {
    const std::string outBefore = out(), errBefore = err();
    const auto start = Clock::now();
    for (bool last = false; !last;) {
      last = Clock::now() - start >= span;
      const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      if (!serverAlive())
        return ::testing::AssertionFailure() << "the program ended " << after << " ms into the hold: " << server_->status();
      if (out() != outBefore || err() != errBefore)
        return ::testing::AssertionFailure() << "the program wrote more " << after << " ms into the hold; stdout:\n"
                                             << out() << "\nstderr:\n" << err();
      if (!last) std::this_thread::sleep_for(50ms);
    }
    return ::testing::AssertionSuccess();
  }

  bool waitForStdout(const std::string& text, std::size_t times = 1) {
    return eventually([&] { return countOf(out(), text) >= times; }, kTimeout);
  }

  bool waitForStderrLines(std::size_t lines) {
    return eventually([&] { return countOf(err(), "\n") >= lines; }, kTimeout);
  }

  /// Waits for the whole banner, which may come after the ports listen.
  bool waitForBanner() {
    const std::string b = banner();
    return eventually([&] { return out().size() >= b.size(); }, kTimeout) && out().compare(0, b.size(), b) == 0;
  }

  /// Waits, as long as a start may take, until done() holds or the server has ended.
  bool waitWhileStarting(const std::function<bool()>& done) {
    return eventually([&] { return done() || !serverAlive(); }, conventions().startTimeout) && done();
  }

  /// Waits until the stream holds times lines that match pattern.
  bool waitForLines(Stream stream, const std::string& pattern, int times = 1) {
    return eventually([&] { return linesMatching(text(stream), pattern) >= times; }, kTimeout);
  }

  testing_support::NetworkNamespace network_;  // entered first, left last
  std::unique_ptr<ServerProcess> server_;
  std::vector<net::Socket> blockers_;
  std::uint16_t blockedPort_ = 0;  ///< taken by the launcher
};

TEST_F(EchoServerTest, WritesExactlyTheBannerWhenBothPortsAreFree) {
  ASSERT_NO_FATAL_FAILURE(startServerReady());
  EXPECT_TRUE(waitForBanner()) << out();
  watchFor(50ms);
  EXPECT_EQ(out(), banner());
  EXPECT_EQ(err(), "");
}

/// The lines as the program writes them to its console.
std::string lines(std::initializer_list<const char*> texts) {
  std::string all;
  for (const char* text : texts) all += line(text);
  return all;
}

// Each answers and ends before a port is opened: the test holds the ports, and a program that
// took them first would show the port's message and stay. The first argument decides.
TEST_F(EchoServerTest, AnswersHelpVersionAndAWrongArgumentAndEndsWithoutServing) {
  // The launcher of a program in a machine of its own takes one port: the one bound first.
  ASSERT_TRUE(takePort(kTcpPort));
  if (conventions().blockPortVariable.empty()) {
    ASSERT_TRUE(takePort(kHttpPort));
  }
  const std::string help = lines({
      "用法：echo-server [--help | --version]",
      "Usage: echo-server [--help | --version]",
      "",
      "echo-server 在本机所有 IPv4 地址（0.0.0.0）上提供两个回显服务，一直运行到被外部结束（Ctrl+C）：",
      "  HTTP 回显，TCP 端口 5000：GET 返回它的路径和查询字符串，POST 返回它的路径和请求体",
      "  字节回显，TCP 端口 5001：客户端发来的每个字节都原样按序发回",
      "端口和文字都是固定的：没有任何选项或配置文件能改变它们。",
      "  -h, --help     显示本帮助后退出",
      "  -V, --version  显示版本后退出",
      "详细说明见 README.zh-CN.md 或 README.md（Windows 版在 echo-server.exe 旁的 README.txt），",
      "以及手册页 man echo-server（Debian 软件包）。",
      "",
      "echo-server offers two echo services on every IPv4 address (0.0.0.0) until it is ended (Ctrl+C):",
      "  HTTP echo, TCP port 5000: a GET gets back its path and query string, a POST its path and body",
      "  Byte echo, TCP port 5001: every byte a client sends comes back unchanged and in order",
      "Ports and texts are fixed: no option or configuration file changes them.",
      "  -h, --help     show this help and exit",
      "  -V, --version  show the version and exit",
      "More in README.md or README.zh-CN.md (for Windows: README.txt beside echo-server.exe)",
      "and in the manual page, man echo-server (Debian package).",
  });
  const std::string version = lines({"echo-server 1.0.0"});
  const std::string wrong = lines({
      "echo-server: 无法识别的参数 “--port” (unrecognized argument \"--port\")",
      "用法：echo-server [--help | --version]",
      "Usage: echo-server [--help | --version]",
  });
  const struct {
    std::vector<std::string> arguments;
    int exitStatus;
    Stream stream;
    const std::string& text;
  } cases[] = {
      {{"--help"}, 0, Stream::Out, help},
      {{"-h"}, 0, Stream::Out, help},
      {{"--help", "--bogus"}, 0, Stream::Out, help},
      {{"--version"}, 0, Stream::Out, version},
      {{"-V"}, 0, Stream::Out, version},
      {{"--port", "8080"}, 2, Stream::Err, wrong},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.arguments);
    ASSERT_NO_FATAL_FAILURE(startServer(Console::Pipes, c.arguments));
    ASSERT_TRUE(eventually([this] { return !serverAlive(); }, conventions().startTimeout))
        << label << " still runs; stdout: " << out() << "\nstderr: " << err();
    EXPECT_EQ(server_->status(), "exited with " + std::to_string(c.exitStatus)) << label;
    EXPECT_EQ(text(c.stream), c.text) << label;
    EXPECT_EQ(text(c.stream == Stream::Out ? Stream::Err : Stream::Out), "") << label;
  }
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
  EXPECT_EQ(out(), expected);
}

TEST_F(EchoServerTest, TcpServesTwoClientsAtOnceAndAnnouncesEachAsItConnects) {
  ASSERT_NO_FATAL_FAILURE(startServerReady());
  LoopbackClient first(kTcpPort);
  ASSERT_TRUE(waitForStdout(line(kNewConnect), 1)) << out();
  LoopbackClient second(kTcpPort);
  ASSERT_TRUE(waitForStdout(line(kNewConnect), 2)) << out();

  // The first client stays connected and silent while the second is served.
  ASSERT_TRUE(second.trySend("from second"));
  EXPECT_EQ(second.receive(11), "from second");
  std::string block(1500, 'x');
  block.replace(0, 10, "from first");
  ASSERT_TRUE(first.trySend(block));
  EXPECT_TRUE(first.receive(block.size()) == block);

  for (LoopbackClient* c : {&first, &second}) {
    c->shutdownSend();
    EXPECT_EQ(c->receiveAll(), "");
    EXPECT_TRUE(c->ended());
  }
  EXPECT_EQ(out(), banner() + line(kNewConnect) + line(kNewConnect));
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
  EXPECT_TRUE(waitForStdout(line(kNewConnect), kClients * kBatches)) << out();
}

// Seen in the program's memory map, so the program as shipped is checked, also under qemu-user
// (whose guest's stacks are mappings of the process as well).
TEST_F(EchoServerTest, TcpGivesEachConnectionThreadTheStackTheReadmeStates) {
  const int stackKiB = conventions().threadStackKiB + (kThreadSanitized ? 2048 : 0);
  if (conventions().threadStackKiB == 0) GTEST_SKIP() << "ECHO_THREAD_STACK_KIB unset: the stack this system gives the program's threads is not stated";
  ASSERT_NO_FATAL_FAILURE(startServerReady());
  constexpr int kHeld = 4;
  std::vector<std::unique_ptr<LoopbackClient>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<LoopbackClient>(kTcpPort));
    ASSERT_TRUE(held.back()->trySend("x"));
    ASSERT_EQ(held.back()->receive(1), "x") << "connection " << i;  // its thread runs
  }
  std::string seen;
  long stated = 0;
  for (const MappedStack& stack : threadStacks(std::to_string(server_->pid()))) {
    seen += " " + std::to_string(stack.kiB);
    stated += stack.kiB == static_cast<unsigned long>(stackKiB);
  }
  EXPECT_GE(stated, kHeld)
      << "the stacks in the program's memory map, in KiB:" << seen;
  std::cout << "thread stacks of the program with " << kHeld << " connections held, in KiB:" << seen << "\n";
}

// Read from the program's own sockets: a connection mid-request and a silent one on the HTTP
// port (one served, one held), two echoed ones on the byte echo.
TEST_F(EchoServerTest, KeepsEveryConnectionOnBothPortsAliveWithTheProbesTheReadmeStates) {
  if (!conventions().serverStateHidden.empty())
    GTEST_SKIP() << "ECHO_SERVER_STATE_HIDDEN: " << conventions().serverStateHidden;
  ASSERT_NO_FATAL_FAILURE(startServerReady());
  const KeepAliveSettings& stated = conventions().keepAlive;
  struct Held {
    const char* what;
    std::uint16_t port;
    std::unique_ptr<LoopbackClient> client;
  };
  std::vector<Held> held;
  held.push_back({"HTTP, mid-request", kHttpPort, std::make_unique<LoopbackClient>(kHttpPort)});
  ASSERT_TRUE(held.back().client->trySend("GET /held HTTP/1.0\r\n"));
  held.push_back({"HTTP, silent", kHttpPort, std::make_unique<LoopbackClient>(kHttpPort)});
  for (const char* what : {"byte echo, first", "byte echo, second"}) {
    held.push_back({what, kTcpPort, std::make_unique<LoopbackClient>(kTcpPort)});
    ASSERT_TRUE(held.back().client->trySend("x"));
    ASSERT_EQ(held.back().client->receive(1), "x") << what;
  }
  for (const Held& h : held) {
    SCOPED_TRACE(h.what);
    std::optional<KeepAliveSettings> k;
    // Once accepted, the program holds a descriptor on its end.
    ASSERT_TRUE(eventually([&] {
      ServerEnd end = serverEndOf(*h.client, h.port);
      return end.found && end.inode != "0" && (k = testing_support::keepAliveOf(end.inode));
    }, kTimeout)) << "no process holds the server's end of the connection";
    std::cout << h.what << ": SO_KEEPALIVE " << k->on << ", idle " << k->idleSeconds << " s, probes "
              << k->intervalSeconds << " s apart, " << k->probes << " of them, user time-out " << k->userTimeoutMs
              << " ms\n";
    EXPECT_EQ(k->on, 1) << "SO_KEEPALIVE";
    EXPECT_EQ(k->idleSeconds, stated.idleSeconds) << "TCP_KEEPIDLE";
    EXPECT_EQ(k->intervalSeconds, stated.intervalSeconds) << "TCP_KEEPINTVL";
    if (stated.probes != 0) {
      EXPECT_EQ(k->probes, stated.probes) << "TCP_KEEPCNT";
    }
    if (stated.userTimeoutMs != 0) {
      EXPECT_EQ(k->userTimeoutMs, stated.userTimeoutMs) << "TCP_USER_TIMEOUT";
    }
  }
}

// README: "Each port queues at most 5 connections that the program has not yet accepted (the
// backlog it asks the system for)".
TEST_F(EchoServerTest, ListensOnBothPortsWithABacklogOfFive) {
  if (!conventions().serverStateHidden.empty())
    GTEST_SKIP() << "ECHO_SERVER_STATE_HIDDEN: " << conventions().serverStateHidden;
  ASSERT_NO_FATAL_FAILURE(startServerReady());
  for (std::uint16_t port : {kHttpPort, kTcpPort})
    EXPECT_EQ(testing_support::listenBacklogs(port), std::vector<unsigned>{5}) << "the listener on port " << port;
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
    // time() reads a coarse clock, at most a few ms behind the precise one: it bounds the
    // program's stamp from below, whichever clock the program reads, and the precise one from above.
    const std::time_t before = std::time(nullptr);
    Response r = httpRequest(c.request);
    const std::time_t after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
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
    ASSERT_TRUE(waitForStderrLines(++logLines)) << err();
    const std::string& errText = err();
    std::size_t lineStart = errText.rfind('\n', errText.size() - 2);
    std::string log = errText.substr(lineStart == std::string::npos ? 0 : lineStart + 1);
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
  EXPECT_TRUE(waitForBanner()) << out();
  EXPECT_EQ(out(), banner());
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
    Response r = httpRequest(request);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.data.substr(0, r.data.find("\r\n")), status) << r.data;
  }
  EXPECT_EQ(httpRequest("GET /after HTTP/1.0\r\n\r\n").data.substr(0, 17), "HTTP/1.0 200 OK\r\n");
}

TEST_F(EchoServerTest, HttpAnswersAPostOnlyOnceItsWholeBodyHasCome) {
  ASSERT_NO_FATAL_FAILURE(startServerReady());
  LoopbackClient c(kHttpPort);
  ASSERT_TRUE(c.trySend("POST /later HTTP/1.0\r\nContent-Length: 10\r\n\r\n0123"));
  if (conventions().serverStateHidden.empty()) {
    // The server has read all that came and waits for the rest of the body...
    ASSERT_TRUE(eventually([&] {
      ServerEnd end = serverEndOf(c, kHttpPort);
      return end.found && end.unread == 0 && awaitedForInput(end.inode);
    }, kTimeout)) << "the server does not wait for the rest of the body";
  } else {
    watchFor(200ms);  // a guest's program is not seen: it has had the time to answer wrongly
  }
  // ...without a byte of answer and with the connection open.
  EXPECT_EQ(c.receive(1, 0ms), "") << "answered before the whole body came";
  ASSERT_FALSE(c.ended()) << "the server ended the connection before the whole body came";
  ASSERT_TRUE(c.trySend("456789"));
  Response r{c.receiveAll(), c.ended()};
  EXPECT_TRUE(r.closed);
  const std::string body = "Your Path: /later\r\nYour Data: 0123456789\r\n";
  ASSERT_GE(r.data.size(), body.size());
  EXPECT_EQ(r.data.substr(r.data.size() - body.size()), body);
}

// A POST body's memory follows the bytes that came, never the length declared: a short body
// grows the program's peak sizes by little, whatever its Content-Length says, and one at the
// bound by about its size. A peak is the process's own record, so no moment is to be caught;
// each case has a program of its own, as a peak never comes down.
TEST_F(EchoServerTest, HttpPostBodyTakesMemoryAsItsBytesComeNotAsItsLengthSays) {
  if (!conventions().serverMemoryHidden.empty())
    GTEST_SKIP() << "ECHO_SERVER_MEMORY_HIDDEN: " << conventions().serverMemoryHidden;
  // The README: "A POST body may hold at most 256 MiB (268,435,456 bytes)".
  constexpr std::size_t kBound = 268435456;
  // Far below what a room set aside for the declared length (195,313 KiB for 200,000,000 bytes)
  // or for the bound (262,144 KiB) would take.
  constexpr long kShortBodyKiB = 8 * 1024;
  // The body's size, and the room still unused in its last blocks and the process's heap.
  constexpr long kBoundBodyKiB = kBound / 1024 + 16 * 1024;
  const struct {
    const char* label;
    const char* length;
    std::size_t sent;
    long mostKiB;  ///< the most either peak may grow by
  } cases[] = {
      {"to the end of the sending, 3 bytes", "-1", 3, kShortBodyKiB},
      {"200,000,000 declared, 3 bytes sent", "200000000", 3, kShortBodyKiB},
      {"declared at the bound, all sent", "268435456", kBound, kBoundBodyKiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stopServer();
    ASSERT_NO_FATAL_FAILURE(startServerReady());
    // What the first request takes once (the service thread's heap, the time zone) is no body's.
    ASSERT_TRUE(httpRequest("POST /warm HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc").closed);
    const long virtualBefore = server_->peakVirtualKiB(), residentBefore = server_->peakResidentKiB();
    ASSERT_GT(virtualBefore, 0) << "no VmPeak in /proc/" << server_->pid() << "/status";
    const std::string body(c.sent, 'b');
    const std::string echo = "Your Path: /m\r\nYour Data: " + body + "\r\n";
    LoopbackClient client(kHttpPort);
    ASSERT_TRUE(client.trySend("POST /m HTTP/1.0\r\nContent-Length: " + std::string(c.length) + "\r\n\r\n"));
    ASSERT_TRUE(client.trySend(body));
    client.shutdownSend();  // the end of the sending ends a short body
    const std::string response = client.receiveAll();
    ASSERT_TRUE(client.ended());
    EXPECT_EQ(response.substr(0, response.find("\r\n")), "HTTP/1.0 200 OK");
    EXPECT_NE(response.find("\r\nContent-Length: " + std::to_string(echo.size()) + "\r\n"), std::string::npos);
    EXPECT_TRUE(response.size() > echo.size() && response.compare(response.size() - echo.size(), echo.size(), echo) == 0)
        << "the echo differs from the body sent";
    const long virtualGrowth = server_->peakVirtualKiB() - virtualBefore;
    const long residentGrowth = server_->peakResidentKiB() - residentBefore;
    std::cout << c.label << ": peak virtual size " << virtualBefore << " KiB + " << virtualGrowth
              << " KiB, peak resident size " << residentBefore << " KiB + " << residentGrowth << " KiB\n";
    EXPECT_LE(virtualGrowth, c.mostKiB);
    // A sanitizer's shadow of a large body is resident as well: an eighth of it, or more.
    if (!kSanitized || c.sent < kBound) {
      EXPECT_LE(residentGrowth, c.mostKiB);
    }
  }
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

// "the program stays open without serving that port": long after its message it still runs
// and has written nothing more.
constexpr auto kHeldFor = 10s;

TEST_F(EchoServerTest, HoldsWithAMessageWhenTheTcpPortIsTaken) {
  ASSERT_TRUE(takePort(kTcpPort));
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_TRUE(waitWhileStarting([this] { return out().find(line(kTcpPortTaken)) != std::string::npos; })) << out();
  ASSERT_TRUE(staysHeldAndSilent(kHeldFor));
  EXPECT_TRUE(heldWithMessage(out(), kTcpPortTaken));
  EXPECT_EQ(err(), "");
  EXPECT_FALSE(hasSocketIn(kHttpPort, kListen));
  try {
    LoopbackClient refused(kHttpPort);
    ADD_FAILURE() << "port 5000 took a connection";
  } catch (const LoopbackClient::ConnectFailed& e) {
    EXPECT_EQ(e.code, ECONNREFUSED) << e.what();
  }
}

TEST_F(EchoServerTest, HoldsWithAMessageWhenTheHttpPortIsTakenAndKeepsEchoingTcp) {
  ASSERT_TRUE(takePort(kHttpPort));
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_TRUE(waitWhileStarting([this] { return out().find(line(kHttpPortTaken)) != std::string::npos; })) << out();
  EXPECT_TRUE(heldWithMessage(out(), kHttpPortTaken));
  ASSERT_TRUE(staysHeldAndSilent(kHeldFor));
  // Where the program runs in a guest, its port is forwarded only once it listens there.
  ASSERT_TRUE(eventually([] { return hasSocketIn(kTcpPort, kListen); }, kTimeout));
  EXPECT_EQ(tcpEcho("still here"), "still here");
  EXPECT_TRUE(waitForStdout(line(kNewConnect)));
  EXPECT_TRUE(serverAlive());
  EXPECT_TRUE(heldWithMessage(out(), kHttpPortTaken, line(kNewConnect)));
}

TEST_F(EchoServerTest, RestartsAtOnceOverConnectionsLeftInTimeWait) {
  if (conventions().freshMachine)
    GTEST_SKIP() << "ECHO_FRESH_MACHINE: each start boots a new machine, where no earlier connection can be in TIME_WAIT";
  ASSERT_NO_FATAL_FAILURE(startServerReady());
  // Connections still open when the server dies leave its side of them in TIME_WAIT, and
  // so does every HTTP response, which the server ends first.
  std::vector<LoopbackClient> open;
  for (int i = 0; i < 3; ++i) {
    open.emplace_back(kTcpPort);
    ASSERT_TRUE(open.back().trySend("x"));
    ASSERT_EQ(open.back().receive(1), "x");
  }
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(httpRequest("GET /t HTTP/1.0\r\n\r\n").closed);
  stopServer();
  for (LoopbackClient& c : open) {
    c.receiveAll();
    EXPECT_TRUE(c.ended());
    c.close();
  }
  ASSERT_TRUE(eventually([] { return hasSocketIn(kTcpPort, kTimeWait) && hasSocketIn(kHttpPort, kTimeWait); }, kTimeout))
      << "the test made no TIME_WAIT leftovers on both ports";

  ASSERT_NO_FATAL_FAILURE(startServerReady());
  EXPECT_TRUE(waitForBanner()) << out();
  EXPECT_EQ(tcpEcho("again"), "again");
  Response r = httpRequest("GET /again?y=2 HTTP/1.0\r\n\r\n");
  EXPECT_NE(r.data.find("\r\n\r\nYour Path: /again\r\nYour Data: y=2\r\n"), std::string::npos) << r.data;
  EXPECT_TRUE(waitForStdout(line(kNewConnect)));
  EXPECT_EQ(out(), banner() + line(kNewConnect));
}

TEST_F(EchoServerTest, KeepsServingAfterPeersResetOrSendBadRequestsAndReportsEachReset) {
  if (!conventions().serverStateHidden.empty())
    GTEST_SKIP() << "ECHO_SERVER_STATE_HIDDEN: " << conventions().serverStateHidden;
  ASSERT_NO_FATAL_FAILURE(startServerReady());
  const std::string reset = errorPattern("recv", conventions().connectionReset);
  // Each peer resets only once the server has read all it sent and waits for more, so the
  // reset meets a receive (Wine shows a reset that comes between receives as an end of stream).
  auto sendThenReset = [this](std::uint16_t port, const std::string& data, const std::string& echo) {
    LoopbackClient c(port);
    ASSERT_TRUE(c.trySend(data));
    EXPECT_EQ(c.receive(echo.size()), echo);
    ASSERT_TRUE(eventually([&] {
      ServerEnd end = serverEndOf(c, port);
      return end.found && end.unread == 0 && awaitedForInput(end.inode);
    }, kTimeout)) << "the server does not wait for more";
    resetConnection(c);
  };
  struct Peer {
    const char* what;
    std::function<void()> act;
    Stream console;  ///< where the server reports it
    std::string report;
    bool afterWait = false;  ///< the HTTP service waits for input before it receives
  };
  const Peer peers[] = {
      // The HTTP layer reports a failure that escapes the handler, naming the peer.
      {"reset inside the HTTP head",
       [&] { sendThenReset(kHttpPort, "GET /abc HTTP/1.0\r\nHost: 127.0", ""); },
       Stream::Err, "error serving " + regexEscaped(conventions().peerAddress) + R"(:\d+: )" + reset, true},
      {"reset inside a POST body",
       [&] { sendThenReset(kHttpPort, "POST /p HTTP/1.0\r\nContent-Length: 100\r\n\r\nonly ten b", ""); },
       Stream::Out, reset, true},
      {"POST body that is not UTF-8",
       [] {
         Response r = httpRequest("POST /p HTTP/1.0\r\nContent-Length: 3\r\n\r\n\xff\xfe\xfd");
         EXPECT_TRUE(r.closed);
       },
       Stream::Out, R"(POST body is not valid UTF-8 \(at byte 0\))"},
      {"reset while idle on the TCP echo", [&] { sendThenReset(kTcpPort, "abc", "abc"); }, Stream::Out, reset},
  };
  // Wine shows a reset that a receive meets after select as an end of stream: the request is
  // then answered as far as it came, and no report can be asked for.
  const bool reportsAfterWait = !conventions().waitMissesReset;
  int reports = 0;
  for (const Peer& peer : peers) {
    SCOPED_TRACE(peer.what);
    int before = linesMatching(text(peer.console), peer.report);
    peer.act();
    if (!peer.afterWait || reportsAfterWait) {
      EXPECT_TRUE(waitForLines(peer.console, peer.report, before + 1)) << "stdout: " << out() << "\nstderr: " << err();
      if (peer.report.find(reset) != std::string::npos) ++reports;
    }
    ASSERT_TRUE(serverAlive());
    Response r = httpRequest("GET /next HTTP/1.0\r\n\r\n");
    EXPECT_NE(r.data.find("\r\n\r\nYour Path: /next\r\nYour Data: \r\n"), std::string::npos) << r.data;
    EXPECT_EQ(tcpEcho("next"), "next");
  }
  // Each reset is reported once, and nothing else failed. Where a reset passed for an end of
  // stream, the answer to what had come may or may not meet the reset when it is sent.
  std::string both = out() + err();
  if (!reportsAfterWait)
    both = std::regex_replace(both, std::regex("send: error " + std::to_string(conventions().connectionReset)), "");
  const std::regex anyError(": error \\d+");
  EXPECT_EQ(std::distance(std::sregex_iterator(both.begin(), both.end(), anyError), std::sregex_iterator()), reports)
      << "stdout: " << out() << "\nstderr: " << err();
  EXPECT_TRUE(serverAlive());
}

// Wine 8 has been seen never to return from a send blocked on a full buffer once the peer
// has reset, where Windows fails it: the thread would wait for ever and its report never come.
TEST_F(EchoServerTest, ReportsAnEchoItCannotSendToAPeerThatResetAndGoesOn) {
  if (conventions().sendMissesReset)
    GTEST_SKIP() << "ECHO_SEND_MISSES_RESET: this system's blocked send never learns of a reset";
  ASSERT_NO_FATAL_FAILURE(startServerReady());
  // Fill both directions' buffers without reading, so the server is stuck in a send.
  LoopbackClient c(kTcpPort);
  const std::string block(64 * 1024, 'z');
  bool full = false;
  for (int i = 0; i < 1024 && !full; ++i) full = c.sendUntilStalled(block, 200ms) < block.size();
  ASSERT_FALSE(c.sendFailed()) << "the connection broke while it was filled";
  ASSERT_TRUE(full) << "the server read everything sent to it";
  resetConnection(c);
  EXPECT_TRUE(waitForLines(Stream::Out, "(send|recv): error " + std::to_string(conventions().connectionReset) + "(: [^\r\n]+)?"))
      << out();
  EXPECT_EQ(tcpEcho("next"), "next");
  EXPECT_TRUE(serverAlive());
}

// A console window: the program's texts, Chinese ones included, arrive whole on a terminal
// (the Windows build writes UTF-16 to a console there, not bytes).
TEST_F(EchoServerTest, ShowsTheBannerConnectionsAndTheAccessLogWholeOnATerminal) {
  if (!conventions().noTerminal.empty()) GTEST_SKIP() << "ECHO_NO_TERMINAL: " << conventions().noTerminal;
  ASSERT_NO_FATAL_FAILURE(startServerReady(Console::Terminal));
  const std::string b = banner();
  auto shown = [this] { return shownOnTerminal(out()); };
  EXPECT_TRUE(eventually([&] { return shown().size() >= b.size(); }, kTimeout)) << out();
  EXPECT_EQ(shown().substr(0, b.size()), b) << out();
  EXPECT_EQ(tcpEcho("abc"), "abc");
  EXPECT_TRUE(eventually([&] { return shown().find(line(kNewConnect)) != std::string::npos; }, kTimeout)) << out();
  EXPECT_NE(httpRequest("GET /tty?x=1 HTTP/1.0\r\n\r\n").data.find("Your Path: /tty"), std::string::npos);
  const std::string log = regexEscaped(conventions().peerAddress) + R"( - - \[\d\d/[A-Z][a-z]{2}/\d{4} \d\d:\d\d:\d\d\] "GET /tty\?x=1 HTTP/1\.0" 200 -)";
  EXPECT_TRUE(eventually([&] { return hasLineMatching(shown(), log); }, kTimeout)) << out();
  EXPECT_TRUE(std::regex_match(shown(), std::regex(regexEscaped(b + line(kNewConnect)) + log +
                                                    regexEscaped(conventions().lineEnd))))
      << out();
}

// systemctl stop, docker stop, Ctrl+C, or a script that stops it right after its last request:
// the access line of an answer already read is on the console before the process ends, and
// the process ends with the status the signal gives.
TEST_F(EchoServerTest, AStopRightAfterAnAnswerEndsWithItsAccessLineWritten) {
  if (conventions().stopSignals.empty()) GTEST_SKIP() << "ECHO_STOP_SIGNALS: none for this command";
  for (const auto& [signal, status] : conventions().stopSignals) {
    int missing = 0;
    for (int round = 0; round < conventions().stopRounds; ++round) {
      const std::string label = "signal " + std::to_string(signal) + ", round " + std::to_string(round);
      ASSERT_NO_FATAL_FAILURE(startServerReady());
      const std::string query = "signal=" + std::to_string(signal) + "&round=" + std::to_string(round);
      Response r = httpRequest("GET /stop?" + query + " HTTP/1.0\r\n\r\n");
      ASSERT_NE(r.data.find("Your Data: " + query + "\r\n"), std::string::npos) << label << "\n" << r.data;
      ASSERT_EQ(::kill(server_->pid(), signal), 0);
      ASSERT_TRUE(eventually([this] { return !serverAlive(); }, kTimeout)) << label << ": still running";
      EXPECT_EQ(server_->status(), status) << label;
      const std::string log = regexEscaped(conventions().peerAddress) + R"( - - \[[^\]]+\] "GET /stop\?)" +
                              regexEscaped(query) + R"( HTTP/1\.0" 200 -)";
      if (!hasLineMatching(err(), log)) ++missing;
    }
    EXPECT_EQ(missing, 0) << "signal " << signal << ": the access line was missing in " << missing << " of "
                          << conventions().stopRounds << " stops";
  }
}

// A console that takes nothing does not hold a stop: the lines it never took are lost, the
// process ends all the same, as the signal ends it.
TEST_F(EchoServerTest, AStopIsNotHeldByAConsoleThatTakesNothing) {
  if (conventions().stopSignals.empty()) GTEST_SKIP() << "ECHO_STOP_SIGNALS: none for this command";
  int unread[2];
  ASSERT_EQ(::pipe2(unread, O_CLOEXEC), 0);
  ::fcntl(unread[1], F_SETPIPE_SZ, 4096);
  ServerProcess::Options options;
  options.command = conventions().command;
  options.console = Console::Descriptor;
  options.consoleDescriptor = unread[1];
  server_ = std::make_unique<ServerProcess>(options);
  ::close(unread[1]);
  ASSERT_TRUE(waitWhileStarting([] { return ServerProcess::listening(); }));
  // Far more than the pipe holds, so the console's writes wait when the stop comes.
  const std::string padding(400, 'p');
  for (int i = 0; i < 40; ++i)
    ASSERT_NE(httpRequest("GET /" + std::to_string(i) + "?" + padding + " HTTP/1.0\r\n\r\n").data.find(padding),
              std::string::npos);
  const auto& [signal, status] = conventions().stopSignals.front();
  const auto sent = Clock::now();
  ASSERT_EQ(::kill(server_->pid(), signal), 0);
  EXPECT_TRUE(eventually([this] { return !serverAlive(); }, kTimeout)) << "still running with its console full";
  const auto took = Clock::now() - sent;
  EXPECT_EQ(server_->status(), status);
  // README: "A console that takes nothing holds a stop for at most 1 s": it is waited for that
  // long, as it never takes a line, and not much longer.
  EXPECT_GE(took, 1s - 20ms) << "the stop did not wait for the console";
  EXPECT_LE(took, 1s + 5s) << "the stop was held "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  ::close(unread[0]);
}

// Started under nohup, or as a script's background job: the signal it was started to ignore
// stays ignored, and a stop still works.
TEST_F(EchoServerTest, ASignalIgnoredFromTheStartStaysIgnored) {
  if (!conventions().command.empty()) GTEST_SKIP() << "the Linux build's own signals";
  ServerProcess::Options options;
  options.console = Console::Pipes;
  options.ignoredSignals = {SIGHUP};
  server_ = std::make_unique<ServerProcess>(options);
  ASSERT_TRUE(server_->waitUntilListening()) << server_->describe();
  ASSERT_EQ(::kill(server_->pid(), SIGHUP), 0);  // an ignored signal is discarded as it is sent
  EXPECT_NE(httpRequest("GET /after-hangup HTTP/1.0\r\n\r\n").data.find("Your Path: /after-hangup"), std::string::npos);
  ASSERT_EQ(::kill(server_->pid(), SIGTERM), 0);
  ASSERT_TRUE(eventually([this] { return !serverAlive(); }, kTimeout));
  EXPECT_EQ(server_->status(), "killed by signal " + std::to_string(SIGTERM));
}

TEST_F(EchoServerTest, ShowsThePortMessageWholeOnATerminal) {
  if (!conventions().noTerminal.empty()) GTEST_SKIP() << "ECHO_NO_TERMINAL: " << conventions().noTerminal;
  ASSERT_TRUE(takePort(kHttpPort));
  ASSERT_NO_FATAL_FAILURE(startServer(Console::Terminal));
  ASSERT_TRUE(waitWhileStarting([this] { return shownOnTerminal(out()).find(line(kHttpPortTaken)) != std::string::npos; }))
      << out();
  EXPECT_TRUE(heldWithMessage(shownOnTerminal(out()), kHttpPortTaken));
}

}  // namespace
