// The real program short of descriptors or threads, or started without standard streams: it
// reports, waits without spinning, keeps console lines away from clients, and serves again
// once the resource is back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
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
  int served = 0;
  while (served <= static_cast<int>(kOpenFiles) && echoes.openEchoing(1000)) ++served;
  ASSERT_LT(served, static_cast<int>(kOpenFiles)) << "descriptors never ran out";
  for (int i = 0; i < 3; ++i) echoes.openEchoing(100);  // a few more wait in the queue
  ASSERT_TRUE(server().waitForOutput(kAcceptFailure, 10000)) << server().describe();
  EXPECT_TRUE(eventually([&] { return server().openFiles() == kListedWhenFull; }, 5000)) << server().describe();

  // About a second of running out: the accept loop waits between tries instead of spinning.
  long before = server().cpuTicks();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long spent = server().cpuTicks() - before;
  EXPECT_LT(spent, sysconf(_SC_CLK_TCK) / 5) << "CPU ticks spent in one second without descriptors";
  EXPECT_EQ(count(server().out(), kAcceptFailure), 1u) << "a run of the same failure is reported once";

  // An HTTP client that comes meanwhile waits in the queue and is answered once descriptors are free.
  Client waiting(kHttpPort);
  waiting.send("GET /waited HTTP/1.0\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  echoes.closeAll();
  std::string response = waiting.receiveAll(10000);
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
    ASSERT_TRUE(echoes.openEchoing(1000)) << server().describe();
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
  EXPECT_TRUE(server().waitForOutput("thread: error 11: Resource temporarily unavailable\n", 5000))
      << server().describe();
  // The HTTP service needs no thread of its own per connection.
  EXPECT_EQ(bodyOf(httpExchange("GET /no-threads HTTP/1.0\r\n\r\n")), "Your Path: /no-threads\r\nYour Data: \r\n");

  held.clear();
  EXPECT_TRUE(eventually([&] { return server().threads() == baseline; }, 5000)) << server().threads();
  expectServing("threads ran out");
}

}  // namespace
