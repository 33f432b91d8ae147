// The real program short of descriptors or threads, or started without standard streams: it
// reports, waits without spinning, keeps console lines away from clients, and serves again
// once the resource is back.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fault/PidsCgroup.h"
#include "fault/ServerTest.h"

using fault::bodyOf;
using fault::eventually;
using fault::httpExchange;
using fault::kHttpPort;
using fault::kTcpPort;
using fault::ServerProcess;
using fault::statusLineOf;
using testing_support::Client;

namespace {

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

/// Echo connections opened one after another and held open; closed on destruction.
/// Connects do not block, so a full listen queue cannot stall the test.
class HeldConnections {
 public:
  ~HeldConnections() { closeAll(); }

  /// Opens one more and sends a byte; true when the byte came back within timeoutMs.
  bool openEchoing(int timeoutMs) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kTcpPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    fds_.push_back(fd);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // EINPROGRESS or done
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, timeoutMs) != 1 || ::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return false;
    p = {fd, POLLIN, 0};
    char c = 0;
    return ::poll(&p, 1, timeoutMs) == 1 && ::recv(fd, &c, 1, 0) == 1 && c == 'x';
  }
  void closeAll() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

/// A thread of the process by its name, or 0.
pid_t threadNamed(pid_t pid, const std::string& name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream comm(task.path() / "comm");
    std::string taskName;
    if (std::getline(comm, taskName) && taskName == name) return std::stoi(task.path().filename().string());
  }
  return 0;
}

/// Times a thread gave up the CPU of its own accord: one for each pause it took.
long voluntarySwitches(pid_t pid, pid_t tid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  const std::string field = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return -1;
}

struct Pause {
  long milliseconds = 0;
};

/// True when the thread sleeps in nanosleep or clock_nanosleep right now; the pause it asked
/// for is read from the request in its memory (root only, like the namespaces).
bool pauseOf(pid_t pid, pid_t tid, Pause& pause) {
  std::ifstream call("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string args[6];
  if (!(call >> number)) return false;  // "running"
  for (std::string& a : args) call >> a;
  unsigned long request = 0;
  if (number == SYS_nanosleep) request = std::stoul(args[0], nullptr, 16);
  else if (number == SYS_clock_nanosleep) request = std::stoul(args[2], nullptr, 16);
  else return false;
  timespec asked{};
  int memory = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (memory < 0) return false;
  bool read = ::pread(memory, &asked, sizeof asked, static_cast<off_t>(request)) == sizeof asked;
  ::close(memory);
  if (!read) return false;
  pause.milliseconds = asked.tv_sec * 1000 + asked.tv_nsec / 1000000;
  return true;
}

// Only ends a wait for a state that a sound server reaches in well under this.
constexpr int kPatienceMs = 60000;
constexpr rlim_t kOpenFiles = 64;
// A waiting accept takes its descriptor number when the call begins, and no directory entry
// shows it until a connection comes: while the HTTP service waits, one fewer is listed.
constexpr long kListedWhenFull = static_cast<long>(kOpenFiles) - 1;
constexpr char kAcceptFailure[] = "accept: error 24: Too many open files\n";

class DescriptorsExhausted : public fault::ServerTest {
 protected:
  ServerProcess::Options serverOptions() const override { return {kOpenFiles, true}; }
};

TEST_F(DescriptorsExhausted, ReportedOnceWithoutSpinningAndServiceResumes) {
  // Each echo connection takes a descriptor in the server until none is left.
  HeldConnections echoes;
  for (int i = 0; i < static_cast<int>(kOpenFiles) && server().openFiles() < kListedWhenFull; ++i)
    ASSERT_TRUE(echoes.openEchoing(kPatienceMs)) << server().describe();
  ASSERT_EQ(server().openFiles(), kListedWhenFull) << "descriptors never ran out";
  // A few more wait in the queue; no echo comes back for them, so the wait for one is short.
  for (int i = 0; i < 3; ++i) echoes.openEchoing(100);
  ASSERT_TRUE(server().waitForOutput(kAcceptFailure, kPatienceMs)) << server().describe();
  EXPECT_TRUE(eventually([&] { return server().openFiles() == kListedWhenFull; }, kPatienceMs)) << server().describe();

  // The accept loop waits between tries instead of spinning: its thread is found asleep
  // with a real pause asked for, and tries again and again without a second report.
  const pid_t acceptThread = threadNamed(server().pid(), "server_forever");
  ASSERT_GT(acceptThread, 0) << "no accept loop thread";
  Pause pause;
  ASSERT_TRUE(eventually([&] { return pauseOf(server().pid(), acceptThread, pause); }, kPatienceMs))
      << "the accept loop never paused";
  std::printf("the accept loop pauses for %ld ms between tries\n", pause.milliseconds);
  EXPECT_GE(pause.milliseconds, 10) << "a pause too short to keep the loop from spinning";
  const long sleeps = voluntarySwitches(server().pid(), acceptThread);
  ASSERT_TRUE(eventually([&] { return voluntarySwitches(server().pid(), acceptThread) >= sleeps + 3; }, kPatienceMs))
      << "the accept loop stopped trying";
  EXPECT_EQ(count(server().out(), kAcceptFailure), 1u) << "a run of the same failure is reported once";

  // An HTTP client that comes meanwhile waits in the queue and is answered once descriptors are free.
  Client waiting(kHttpPort);
  waiting.send("GET /waited HTTP/1.0\r\n\r\n");
  echoes.closeAll();
  std::string response = waiting.receiveAll(kPatienceMs);
  EXPECT_EQ(statusLineOf(response), "HTTP/1.0 200 OK") << response;
  EXPECT_EQ(bodyOf(response), "Your Path: /waited\r\nYour Data: \r\n");
  EXPECT_LE(count(server().out(), kAcceptFailure), 2u) << "once for each service at most";

  expectServing("descriptors ran out");
}

/// The access log's local time in a zone fourteen hours ahead of UTC, for a moment.
std::string logTimeAhead(std::time_t t) {
  t += 14 * 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "[%d/%b/%Y %H:%M:%S]", &tm);
  return text;
}

class LastDescriptor : public fault::ServerTest {
 protected:
  ServerProcess::Options serverOptions() const override { return {kOpenFiles, true, {"TZ=Etc/GMT-14"}}; }
};

TEST_F(LastDescriptor, AccessLogKeepsLocalTimeWhenTheFirstRequestTakesIt) {
  if (::access("/usr/share/zoneinfo/Etc/GMT-14", R_OK) != 0) GTEST_SKIP() << "no time zone data";
  // Echo connections take every descriptor but the one the HTTP service's waiting accept holds.
  HeldConnections echoes;
  for (int i = 0; i < static_cast<int>(kOpenFiles) && server().openFiles() < kListedWhenFull; ++i)
    ASSERT_TRUE(echoes.openEchoing(kPatienceMs)) << server().describe();
  ASSERT_EQ(server().openFiles(), kListedWhenFull);

  std::time_t before = std::time(nullptr);
  EXPECT_EQ(statusLineOf(httpExchange("GET /first HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
  std::time_t after = std::time(nullptr);
  std::string log = server().err();
  bool local = false;
  for (std::time_t t = before; t <= after; ++t) local = local || log.find(logTimeAhead(t)) != std::string::npos;
  EXPECT_TRUE(local) << "the access log is not in the server's time zone:\n" << log;
  echoes.closeAll();
  expectServing("the last descriptor");
}

class ClosedStandardStreams : public fault::ServerTest {
 protected:
  ServerProcess::Options serverOptions() const override {
    ServerProcess::Options options;
    options.closedStandardStreams = true;
    return options;
  }
};

TEST_F(ClosedStandardStreams, ConsoleLinesNeverReachAClient) {
  // Sockets would take the free numbers 0, 1 and 2 that console lines are written to.
  for (int i = 0; i < 3; ++i) {
    std::string response = httpExchange("GET /clean HTTP/1.0\r\n\r\n");
    EXPECT_EQ(statusLineOf(response), "HTTP/1.0 200 OK") << response;
    EXPECT_EQ(bodyOf(response), "Your Path: /clean\r\nYour Data: \r\n");
    std::string request = "POST / HTTP/1.0\r\n\r\n";  // refused without a response, reported on the console
    EXPECT_EQ(httpExchange(request), "");
    Client echo(kTcpPort);
    echo.send("only this");
    echo.shutdownSend();
    EXPECT_EQ(echo.receiveAll(), "only this");
  }
  expectServing("starting without standard streams");
}

class ThreadsRefused : public fault::ServerTest {};

TEST_F(ThreadsRefused, ConnectionsPastAPidsLimitAreClosedAndServiceResumes) {
  fault::PidsCgroup group;
  if (!group.created()) GTEST_SKIP() << "no pids cgroup to make here";
  const long baseline = server().threads();
  ASSERT_TRUE(group.add(server().pid()));
  ASSERT_TRUE(group.limitTasks(baseline + 2));

  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<Client>(kTcpPort));
    held.back()->send("held");
    EXPECT_EQ(held.back()->receive(4), "held");
  }
  Client refused(kTcpPort);
  refused.send("no thread for me");
  EXPECT_EQ(refused.receiveAll(), "");
  EXPECT_TRUE(refused.closedByPeer());
  EXPECT_TRUE(server().waitForOutput("thread: error 11: Resource temporarily unavailable\n", kPatienceMs))
      << server().describe();
  // The HTTP service needs no thread of its own per connection.
  EXPECT_EQ(bodyOf(httpExchange("GET /no-threads HTTP/1.0\r\n\r\n")), "Your Path: /no-threads\r\nYour Data: \r\n");

  held.clear();
  EXPECT_TRUE(eventually([&] { return server().threads() == baseline; }, kPatienceMs)) << server().threads();
  expectServing("threads ran out");
}

}  // namespace
