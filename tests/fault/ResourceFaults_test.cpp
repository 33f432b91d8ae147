// The real program short of descriptors or threads, or started without standard streams: it
// reports, waits without spinning, keeps console lines away from clients, and serves again
// once the resource is back.

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fault/PidsCgroup.h"
#include "support/ServerTest.h"

using testing_support::bodyOf;
using testing_support::eventually;
using testing_support::httpExchange;
using testing_support::kHttpPort;
using testing_support::kTcpPort;
using testing_support::LoopbackClient;
using testing_support::ServerProcess;
using testing_support::statusLineOf;

namespace {

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

/// Echo connections opened one after another and held open; closed on destruction.
/// Connects wait no longer than the echo, so a full listen queue cannot stall the test.
class HeldConnections {
 public:
  /// Opens one more and sends a byte; true when the byte came back within the patience. The
  /// connection is held either way, waiting in the listen queue when it was not accepted.
  bool openEchoing(std::chrono::milliseconds patience) {
    try {
      held_.emplace_back(kTcpPort, patience);
    } catch (const LoopbackClient::ConnectFailed&) {
      return false;
    }
    return held_.back().trySend("x", patience) && held_.back().receive(1, patience) == "x";
  }
  void closeAll() { held_.clear(); }

 private:
  std::vector<LoopbackClient> held_;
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
constexpr std::chrono::milliseconds kPatience{60000};

ServerProcess::Options withOpenFiles(rlim_t limit) {
  ServerProcess::Options options;
  options.openFiles = limit;
  return options;
}
constexpr rlim_t kOpenFiles = 64;
// A waiting accept takes its descriptor number when the call begins, and no directory entry
// shows it until a connection comes: while the HTTP service waits, one fewer is listed.
constexpr long kListedWhenFull = static_cast<long>(kOpenFiles) - 1;
constexpr char kAcceptFailure[] = "accept: error 24: Too many open files\n";

class DescriptorsExhausted : public testing_support::ServerTest {
 protected:
  ServerProcess::Options serverOptions() const override { return withOpenFiles(kOpenFiles); }
};

TEST_F(DescriptorsExhausted, ReportedOnceWithoutSpinningAndServiceResumes) {
  // Each echo connection takes a descriptor in the server until none is left.
  HeldConnections echoes;
  for (int i = 0; i < static_cast<int>(kOpenFiles) && server().openFiles() < kListedWhenFull; ++i)
    ASSERT_TRUE(echoes.openEchoing(kPatience)) << server().describe();
  ASSERT_EQ(server().openFiles(), kListedWhenFull) << "descriptors never ran out";
  // A few more wait in the queue; no echo comes back for them, so the wait for one is short.
  for (int i = 0; i < 3; ++i) echoes.openEchoing(std::chrono::milliseconds(100));
  ASSERT_TRUE(server().waitForOutput(kAcceptFailure, kPatience)) << server().describe();
  EXPECT_TRUE(eventually([&] { return server().openFiles() == kListedWhenFull; }, kPatience)) << server().describe();

  // The accept loop waits between tries instead of spinning: its thread is found asleep
  // with a real pause asked for, and tries again and again without a second report.
  const pid_t acceptThread = threadNamed(server().pid(), "server_forever");
  ASSERT_GT(acceptThread, 0) << "no accept loop thread";
  Pause pause;
  ASSERT_TRUE(eventually([&] { return pauseOf(server().pid(), acceptThread, pause); }, kPatience))
      << "the accept loop never paused";
  EXPECT_EQ(pause.milliseconds, 100) << "the pause between tries the README gives";
  const long sleeps = voluntarySwitches(server().pid(), acceptThread);
  ASSERT_TRUE(eventually([&] { return voluntarySwitches(server().pid(), acceptThread) >= sleeps + 3; }, kPatience))
      << "the accept loop stopped trying";
  EXPECT_EQ(count(server().out(), kAcceptFailure), 1u) << "a run of the same failure is reported once";

  // An HTTP client that comes meanwhile waits in the queue and is answered once descriptors are free.
  LoopbackClient waiting(kHttpPort);
  waiting.send("GET /waited HTTP/1.0\r\n\r\n");
  echoes.closeAll();
  std::string response = waiting.receiveAll(kPatience);
  EXPECT_EQ(statusLineOf(response), "HTTP/1.0 200 OK") << response;
  EXPECT_EQ(bodyOf(response), "Your Path: /waited\r\nYour Data: \r\n");
  EXPECT_LE(count(server().out(), kAcceptFailure), 2u) << "once for each service at most";

  expectServing("descriptors ran out");
}

// Few enough that echo connections use them up quickly.
constexpr rlim_t kFewOpenFiles = 40;
// Ends a wait that hangs where the listener is no longer watched; two of them fit in the
// suite's time for one test.
constexpr std::chrono::milliseconds kHangPatience{30000};

class DescriptorsExhaustedDuringATurn : public testing_support::ServerTest {
 protected:
  ServerProcess::Options serverOptions() const override { return withOpenFiles(kFewOpenFiles); }
};

TEST_F(DescriptorsExhaustedDuringATurn, FailedAcceptLeavesTheListenerWatched) {
  // A is taken before the descriptors run out, served at once (nothing else is held), and
  // waits for the rest of its head.
  const long idle = server().openFiles();
  LoopbackClient a(kHttpPort);
  ASSERT_TRUE(a.trySend("GET /a HTTP/1.0\r\n"));
  ASSERT_TRUE(eventually([&] { return server().openFiles() == idle + 1; }, kPatience)) << server().describe();
  HeldConnections echoes;
  const long full = static_cast<long>(kFewOpenFiles);
  for (int i = 0; i < static_cast<int>(kFewOpenFiles) && server().openFiles() < full; ++i)
    ASSERT_TRUE(echoes.openEchoing(kPatience)) << server().describe();
  ASSERT_EQ(server().openFiles(), full) << "descriptors never ran out";
  ASSERT_TRUE(server().waitForOutput(kAcceptFailure, kPatience)) << "the echo service's accept did not fail";

  // B's accept fails inside A's wait, and is reported like any other. Where it is not, the
  // patience leaves the failure its time to happen before A finishes.
  LoopbackClient b(kHttpPort);
  b.send("GET /b HTTP/1.0\r\n\r\n");
  b.shutdownSend();
  EXPECT_TRUE(eventually([&] { return count(server().out(), kAcceptFailure) == 2; }, kHangPatience))
      << "the HTTP service's failed accept during a turn was not reported\n" << server().describe();
  // A finishes while B still cannot be taken, so no client waits and no limit runs for A.
  ASSERT_TRUE(a.trySend("\r\n"));
  std::string response = a.receiveAll(kHangPatience);
  EXPECT_EQ(bodyOf(response), "Your Path: /a\r\nYour Data: \r\n") << response << server().describe();
  echoes.closeAll();
  response = b.receiveAll(kHangPatience);
  EXPECT_EQ(bodyOf(response), "Your Path: /b\r\nYour Data: \r\n") << response << server().describe();

  // Every later turn watches the listener again: a client behind a stalled connection, or
  // behind one that sends nothing, is taken and answered.
  for (std::size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    LoopbackClient half(kHttpPort);
    ASSERT_TRUE(half.trySend("GET /half HTTP/1.0\r\n"));
    response = httpExchange("GET /behind-half HTTP/1.0\r\n\r\n", kHangPatience);
    ASSERT_EQ(bodyOf(response), "Your Path: /behind-half\r\nYour Data: \r\n") << server().describe();
    const std::string givenUp = "gave up 127.0.0.1:" + std::to_string(half.localPort()) +
                                ", sent nothing for 1 s while another client waited\n";
    EXPECT_TRUE(server().waitForOutput(givenUp, kPatience)) << server().describe();

    LoopbackClient silent(kHttpPort);
    response = httpExchange("GET /behind-silent HTTP/1.0\r\n\r\n", kHangPatience);
    ASSERT_EQ(bodyOf(response), "Your Path: /behind-silent\r\nYour Data: \r\n") << server().describe();
    EXPECT_EQ(count(server().out(), "gave up"), round) << server().describe();
  }
  EXPECT_LE(count(server().out(), kAcceptFailure), 2u) << "once for each service at most";
  expectServing("an accept failed during a turn");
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

class LastDescriptor : public testing_support::ServerTest {
 protected:
  ServerProcess::Options serverOptions() const override {
    ServerProcess::Options options = withOpenFiles(kOpenFiles);
    options.environment = {"TZ=Etc/GMT-14"};
    return options;
  }
};

TEST_F(LastDescriptor, AccessLogKeepsLocalTimeWhenTheFirstRequestTakesIt) {
  if (::access("/usr/share/zoneinfo/Etc/GMT-14", R_OK) != 0) GTEST_SKIP() << "no time zone data";
  // Echo connections take every descriptor but the one the HTTP service's waiting accept holds.
  HeldConnections echoes;
  for (int i = 0; i < static_cast<int>(kOpenFiles) && server().openFiles() < kListedWhenFull; ++i)
    ASSERT_TRUE(echoes.openEchoing(kPatience)) << server().describe();
  ASSERT_EQ(server().openFiles(), kListedWhenFull);

  std::time_t before = std::time(nullptr);
  EXPECT_EQ(statusLineOf(httpExchange("GET /first HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
  std::time_t after = std::time(nullptr);
  // The access log leaves a few milliseconds after its response.
  ASSERT_TRUE(eventually([&] { return server().err().find("GET /first") != std::string::npos; }, kPatience))
      << server().describe();
  std::string log = server().err();
  bool local = false;
  for (std::time_t t = before; t <= after; ++t) local = local || log.find(logTimeAhead(t)) != std::string::npos;
  EXPECT_TRUE(local) << "the access log is not in the server's time zone:\n" << log;
  echoes.closeAll();
  expectServing("the last descriptor");
}

class ClosedStandardStreams : public testing_support::ServerTest {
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
    LoopbackClient echo(kTcpPort);
    echo.send("only this");
    echo.shutdownSend();
    EXPECT_EQ(echo.receiveAll(), "only this");
  }
  expectServing("starting without standard streams");
}

class ThreadsRefused : public testing_support::ServerTest {};

TEST_F(ThreadsRefused, ConnectionsPastAPidsLimitAreClosedAndServiceResumes) {
  fault::PidsCgroup group;
  // Root on a machine with the controller has no excuse: there the test must run.
  if (!group.created() && ::geteuid() == 0 && group.controllerPresent()) FAIL() << group.error();
  if (!group.created()) GTEST_SKIP() << group.error();
  const long baseline = server().threads();
  ASSERT_TRUE(group.add(server().pid()));
  ASSERT_TRUE(group.limitTasks(baseline + 2));

  std::vector<std::unique_ptr<LoopbackClient>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<LoopbackClient>(kTcpPort));
    held.back()->send("held");
    EXPECT_EQ(held.back()->receive(4), "held");
  }
  LoopbackClient refused(kTcpPort);
  refused.send("no thread for me");
  EXPECT_EQ(refused.receiveAll(), "");
  EXPECT_TRUE(refused.ended());
  EXPECT_TRUE(server().waitForOutput("thread: error 11: Resource temporarily unavailable\n", kPatience))
      << server().describe();
  // The HTTP service needs no thread of its own per connection.
  EXPECT_EQ(bodyOf(httpExchange("GET /no-threads HTTP/1.0\r\n\r\n")), "Your Path: /no-threads\r\nYour Data: \r\n");

  held.clear();
  EXPECT_TRUE(eventually([&] { return server().threads() == baseline; }, kPatience)) << server().threads();
  expectServing("threads ran out");
}

std::string fileText(const std::string& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Gone, or a zombie that its new parent has not reaped yet.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto state = text.rfind(") ");
  return state != std::string::npos && text.compare(state + 2, 1, "Z") == 0;
}

/// SIGKILL to the process and all its descendants, children first, as ctest ends a test
/// that runs past its time.
void killTree(pid_t pid) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text) || text.rfind(") ") == std::string::npos) continue;
    std::istringstream fields(text.substr(text.rfind(") ") + 2));
    std::string state;
    pid_t parent = 0;
    if (fields >> state >> parent && parent == pid) killTree(std::stoi(entry.path().filename().string()));
  }
  ::kill(pid, SIGKILL);
}

// The group of the thread-limit test, and the controller it may enable, go with the test
// however it ends: each time a process makes a group with a member in it, as that test does
// with the program, and then returns (the destructor) or is killed as Ctrl+C, a kill or
// ctest's timeout would.
TEST(PidsCgroupLifetime, GroupAndSettingGoHoweverTheTestEnds) {
  const std::string mount = fault::PidsCgroup::cgroup2Mount();
  const std::string settings = mount.empty() ? "" : mount + "/cgroup.subtree_control";
  const std::string before = settings.empty() ? "" : fileText(settings);
  struct Ending {
    const char* how;
    int signal;  ///< to the process group, or to the process tree when tree is set; 0: none
    bool tree;
  };
  for (const Ending& ending : {Ending{"returned", 0, false}, Ending{"SIGINT", SIGINT, false},
                               Ending{"SIGTERM", SIGTERM, false}, Ending{"SIGKILL", SIGKILL, false},
                               Ending{"SIGKILL to the process tree", SIGKILL, true}}) {
    const int signal = ending.signal;
    int report[2], go[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t test = ::fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
      ::setpgid(0, 0);  // a process group of its own, as a test run at a terminal has
      ::close(report[0]);
      ::close(go[1]);
      std::string line;
      pid_t member = 0;
      {
        fault::PidsCgroup group;
        if (group.created()) {
          member = ::fork();
          if (member == 0) {
            // As the program under test: a session of its own, no descriptor of the test's.
            ::setsid();
            ::close_range(0, ~0U, 0);
            for (;;) ::pause();
          }
          // Out of the process group before the signal comes: only the watcher may end it.
          for (int i = 0; member > 0 && ::getsid(member) != member && i < 10000; ++i) ::usleep(1000);
        }
        if (!group.created()) line = std::string(group.controllerPresent() ? "present " : "absent ") + group.error();
        else if (member < 0 || !group.add(member)) line = "absent cannot add a member to " + group.path();
        else line = "made " + group.path() + " " + std::to_string(member);
        line += "\n";
        if (::write(report[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(1);
        char byte;
        while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
        }
      }
      if (member > 0) ::kill(member, SIGKILL);
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(go[0]);
    std::string line;
    char byte;
    while (::read(report[0], &byte, 1) == 1 && byte != '\n') line += byte;
    ::close(report[0]);
    std::istringstream words(line);
    std::string state, path;
    pid_t member = 0;
    words >> state >> path >> member;
    ASSERT_FALSE(line.empty()) << "the process that makes the group ended without a word";
    if (state != "made") {
      ::close(go[1]);
      ::waitpid(test, nullptr, 0);
      // Root on a machine with the controller has no excuse: there the test must run.
      if (::geteuid() == 0 && state == "present") FAIL() << line;
      GTEST_SKIP() << line.substr(line.find(' ') + 1);
    }
    SCOPED_TRACE(ending.how);
    EXPECT_NE(fileText(path + "/cgroup.procs").find(std::to_string(member) + "\n"), std::string::npos);

    if (signal == 0) ::close(go[1]);
    else if (ending.tree) killTree(test);
    else ASSERT_EQ(::kill(-test, signal), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(test, &status, 0), test);
    const bool endedSo = signal == 0 ? WIFEXITED(status) && WEXITSTATUS(status) == 0
                                     : WIFSIGNALED(status) && WTERMSIG(status) == signal;
    EXPECT_TRUE(endedSo) << status;
    if (signal != 0) ::close(go[1]);

    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(path); }, kPatience)) << path;
    EXPECT_TRUE(eventually([&] { return ended(member); }, kPatience)) << member;
    EXPECT_EQ(settings.empty() ? "" : fileText(settings), before) << settings;
    if (!ended(member)) ::kill(member, SIGKILL);  // left by a watcher that failed
  }
}

}  // namespace
