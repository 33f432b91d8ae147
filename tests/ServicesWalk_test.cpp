// Both services over a lifetime of faults: a seeded random walk of what real clients and a
// real machine do to them, on real loopback connections, with the failures no test can make
// on demand (accepts, threads) injected through the servers' OS calls. After every step the
// promises are checked; a failure prints the seed and the step, and ECHO_WALK_SEED replays it.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <unistd.h>

#include "support/ProcessEntries.h"
#endif

#include "http_echo/MyRequestHandler.h"
#include "net/console/Console.h"
#include "net/os/NetError.h"
#include "net/tcp/TcpServer.h"
#include "ServerErrors.h"  // tests/support/linux or windows
#include "ClientCalls.h"
#include "support/Eventually.h"
#include "support/LoopbackClient.h"
#include "support/Responses.h"
#include "support/RunningServer.h"
#include "tcp_echo/MyHandler.h"

using net::ServingPolicy;
using net::TcpServer;
using testing_support::bodyOf;
using testing_support::eventually;
using testing_support::LoopbackClient;
using testing_support::RunningServer;

namespace {

constexpr int kSteps = 3000;
constexpr std::chrono::seconds kWalkTime{120};  // a slow emulator stops short of kSteps
constexpr std::chrono::milliseconds kPatience{20000};  // only ends a wait for what must come
constexpr std::size_t kHeldAtMost = 32;                // connections held unserved, as the README says
constexpr std::size_t kQueued = 4;  // connects a shortage may leave queued: within the backlog of 5

enum Service { kHttp, kEcho };

/// The failures the machine injects, and what the servers' OS calls did, for both services.
struct Machine {
  std::mutex lock;
  bool shortage = false;             ///< descriptors out: every accept fails, the connection stays queued
  std::deque<int> lose[2];           ///< failures the next accepts meet, each taking its connection
  int refuseThreads = 0;             ///< thread starts to refuse
  std::vector<int> accepts[2];       ///< each accept's failure, 0 for a connection taken
  std::size_t taken[2] = {0, 0};     ///< connections taken from the queue, lost ones too
  int threadsRefused = 0;
  int threadsRunning = 0;
  int shortageCode = 0;

  TcpServer::OsCalls calls(Service service) {
    TcpServer::OsCalls calls;
    calls.accept = [this, service](net::platform::socket_t listener, std::string& address, std::uint16_t& port) {
      {
        std::lock_guard<std::mutex> hold(lock);
        if (shortage) {
          accepts[service].push_back(shortageCode);
          testing_support::setLastError(shortageCode);
          return net::platform::kInvalidSocket;
        }
      }
      net::platform::socket_t s = net::platform::acceptConnection(listener, address, port);
      const int failed = s == net::platform::kInvalidSocket ? net::platform::lastError() : 0;
      std::lock_guard<std::mutex> hold(lock);
      ++taken[service];
      if (failed != 0) {
        // A real failure: under Wine, a connection reset while queued; at the end, the
        // listener closed under the call.
        accepts[service].push_back(failed);
        testing_support::setLastError(failed);
        return s;
      }
      const int code = lose[service].empty() ? 0 : lose[service].front();
      if (code != 0) lose[service].pop_front();
      accepts[service].push_back(code);
      if (code == 0) return s;
      net::platform::closeSocket(s);
      testing_support::setLastError(code);
      return net::platform::kInvalidSocket;
    };
    calls.startThread = [this](net::platform::ThreadBody&& body) {
      {
        std::lock_guard<std::mutex> hold(lock);
        if (refuseThreads > 0) {
          --refuseThreads;
          ++threadsRefused;
          testing_support::setLastError(testing_support::kNoThread);
          return false;
        }
        ++threadsRunning;
      }
      bool started = net::platform::startThread([this, body = std::move(body)]() mutable {
        body();
        std::lock_guard<std::mutex> hold(lock);
        --threadsRunning;
      });
      if (!started) ADD_FAILURE() << "a real thread did not start";
      return started;
    };
    return calls;
  }

  /// The accept reports both services owe, by text: one for each run of the same failure.
  std::map<std::string, std::size_t> reportsDue();
  std::size_t takenFrom(Service service) {
    std::lock_guard<std::mutex> hold(lock);
    return taken[service];
  }
  /// Connections that reached a handler of the byte echo: each says "new connect".
  std::size_t echoesStarted() {
    std::lock_guard<std::mutex> hold(lock);
    return static_cast<std::size_t>(std::count(accepts[kEcho].begin(), accepts[kEcho].end(), 0)) -
           static_cast<std::size_t>(threadsRefused);
  }
};

std::map<std::string, std::size_t> Machine::reportsDue() {
  std::lock_guard<std::mutex> hold(lock);
  std::map<std::string, std::size_t> due;
  for (const std::vector<int>& service : accepts) {
    int last = 0;
    for (int code : service) {
      // One that ends the loop is not reported: the loop's end tells it.
      const bool reported = code != 0 && net::platform::acceptRetry(code) != net::platform::AcceptRetry::Never;
      if (reported && code != last) ++due[net::NetError("accept", code).what()];
      last = code;
    }
  }
  return due;
}

/// Standard output and error, both into one file that is read as it grows; shown on the
/// real console at the end when the test failed.
class ConsoleFile {
 public:
  explicit ConsoleFile(unsigned seed)
      : path_((std::filesystem::temp_directory_path() /
               ("echo-walk-" + std::to_string(processId()) + "-" + std::to_string(seed) + ".txt"))
                  .string()) {
    net::Console::flush();
    std::fflush(stdout);
    std::fflush(stderr);
    savedOut_ = ::dup(1);
    savedErr_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (savedOut_ < 0 || savedErr_ < 0 || fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0)
      throw std::runtime_error("cannot send the console to " + path_);
    ::close(fd);
  }
  ConsoleFile(const ConsoleFile&) = delete;
  ConsoleFile& operator=(const ConsoleFile&) = delete;
  ~ConsoleFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

  /// The whole lines written since the last call.
  std::vector<std::string> newLines() {
    net::Console::flush();
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(read_));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line) && !in.eof();) {
      read_ += line.size() + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
    return lines;
  }

  /// Gives the console back; with show, its last lines go there too.
  void restore(bool show) {
    net::Console::flush();
    std::fflush(stdout);
    ::dup2(savedOut_, 1);
    ::dup2(savedErr_, 2);
    ::close(savedOut_);
    ::close(savedErr_);
    if (!show) return;
    std::ifstream in(path_, std::ios::binary);
    std::deque<std::string> last;
    for (std::string line; std::getline(in, line);) {
      last.push_back(line);
      if (last.size() > 60) last.pop_front();
    }
    std::printf("the console's last lines:\n");
    for (const std::string& line : last) std::printf("  %s\n", line.c_str());
  }

 private:
  static long processId() {
#ifdef _WIN32
    return _getpid();
#else
    return static_cast<long>(::getpid());
#endif
  }

  std::string path_;
  int savedOut_ = -1;
  int savedErr_ = -1;
  std::size_t read_ = 0;
};

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

class Walk {
 public:
  explicit Walk(unsigned seed) : random_(seed), console_(seed) {
    for (const testing_support::AcceptFailure& f : testing_support::acceptFailures())
      (f.pauses > 0 ? shortages_ : losses_).push_back(f.code);
    TcpServer::Limits limits;
    limits.sequential.silenceMs = 30;
    limits.sequential.finishMs = 300;
    http_ = std::make_unique<RunningServer>(ServingPolicy::Sequential, TcpServer::handlerType<MyRequestHandler>(),
                                            machine_.calls(kHttp), limits);
    echo_ = std::make_unique<RunningServer>(ServingPolicy::ThreadPerConnection, TcpServer::handlerType<MyHandler>(),
                                            machine_.calls(kEcho));
  }
  ~Walk() {
    // The clients go first: a server stops once the connection it serves has ended.
    staller_.reset();
    silent_.clear();
    queued_.clear();
    queuedProbes_.clear();
    http_.reset();
    echo_.reset();
    console_.restore(testing::Test::HasFailure());
  }

  /// One event, then the promises.
  void step(int n) {
    step_ = n;
    event_.clear();
    const int pick = between(0, 99);
    try {
      if (shortage_) {
        if (pick < 30 || queued_.size() + queuedProbes_.size() >= kQueued) endShortage();
        else if (pick < 60) queued(kHttp);
        else if (pick < 85) queued(kEcho);
        else queuedProbe();
      } else if (pick < 16) request();
      else if (pick < 24) requestInPieces();
      else if (pick < 34) stall();
      else if (pick < 42) openSilent();
      else if (pick < 48) silentSpeaks();
      else if (pick < 52) silentLeaves();
      else if (pick < 60) probe();
      else if (pick < 70) echo();
      else if (pick < 74) echoWithoutThread();
      else if (pick < 82) lostAccept();
      else if (pick < 86) notReading();
      else startShortage();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << " " << where();
    }
    checkPromises();
  }

  /// Everything resolved: no connection of the walk left open, every thread ended.
  void finish() {
    step_ = -1;
    if (shortage_) endShortage();
    if (staller_) request();
    silent_.clear();
    checkPromises();
    EXPECT_TRUE(eventually(
        [&] {
          std::lock_guard<std::mutex> hold(machine_.lock);
          return machine_.threadsRunning == 0;
        },
        kPatience))
        << "connection threads left " << where();
  }

 private:
  struct Pending {
    std::unique_ptr<LoopbackClient> client;
    std::string expected;  // what must come back
    Service service;
  };

  std::string where() const {
    return (step_ < 0 ? "at the end" : "at step " + std::to_string(step_)) + " (" + event_ + ")";
  }
  int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  template <class T>
  const T& anyOf(const std::vector<T>& v) { return v[static_cast<std::size_t>(between(0, static_cast<int>(v.size()) - 1))]; }

  /// A connection of the walk's to a service, counted so that every one must be taken.
  std::unique_ptr<LoopbackClient> connect(Service service) {
    ++made_[service];
    return std::make_unique<LoopbackClient>(service == kHttp ? http_->port() : echo_->port());
  }

  std::string target() { return "/w" + std::to_string(step_) + "?n=" + std::to_string(between(0, 99999)); }
  static std::string echoText(const std::string& target) {
    const auto q = target.rfind('?');
    return "Your Path: " + target.substr(0, q) + "\r\nYour Data: " + target.substr(q + 1) + "\r\n";
  }

  /// The staller being served, if any, is given up once a client waits: its line is due.
  void stallerGivesWay() {
    if (!staller_) return;
    givenUp_.push_back(staller_->localPort());
    staller_->receiveAll(kPatience);
    EXPECT_TRUE(staller_->ended()) << "a stalled connection was not given up " << where();
    staller_.reset();
  }

  void answered(LoopbackClient& client, const std::string& t) {
    EXPECT_EQ(bodyOf(client.receiveAll(kPatience)), echoText(t)) << "GET " << t << " " << where();
    ++answered_;
  }

  void request() {
    event_ += "request ";
    const std::string t = target();
    auto client = connect(kHttp);
    client->send("GET " + t + " HTTP/1.0\r\n\r\n");
    stallerGivesWay();
    answered(*client, t);
  }

  void requestInPieces() {
    event_ += "requestInPieces ";
    const std::string t = target();
    const std::string whole = "GET " + t + " HTTP/1.0\r\nHost: walk\r\n\r\n";
    auto client = connect(kHttp);
    std::size_t at = 0;
    for (int pieces = between(2, 4); pieces > 1 && whole.size() - at > 1; --pieces) {
      const std::size_t n = static_cast<std::size_t>(between(1, static_cast<int>(whole.size() - at) - 1));
      client->send(whole.substr(at, n));
      at += n;
    }
    client->send(whole.substr(at));
    stallerGivesWay();
    answered(*client, t);
  }

  /// A connection that stops mid-head or mid-body and stays; served until a client comes.
  void stall() {
    event_ += "stall ";
    if (staller_) return request();
    staller_ = connect(kHttp);
    olderThanStaller_ = silent_.size();
    if (between(0, 1) == 0) staller_->send("GET /stalled HTTP/1.0\r\nHost: wa");
    else staller_->send("POST /stalled HTTP/1.0\r\nContent-Length: 100\r\n\r\nonly a part");
  }

  /// Drops a silent connection of the walk's, closing it.
  std::deque<std::unique_ptr<LoopbackClient>>::iterator forget(std::deque<std::unique_ptr<LoopbackClient>>::iterator it) {
    if (static_cast<std::size_t>(it - silent_.begin()) < olderThanStaller_) --olderThanStaller_;
    return silent_.erase(it);
  }

  void openSilent() {
    event_ += "openSilent ";
    silent_.push_back(connect(kHttp));
  }

  void silentSpeaks() {
    event_ += "silentSpeaks ";
    // One that came before the staller would be served before it when both are seen at once.
    const std::size_t first = staller_ ? olderThanStaller_ : 0;
    if (silent_.size() == first) return request();
    auto it = silent_.begin() + between(static_cast<int>(first), static_cast<int>(silent_.size()) - 1);
    std::unique_ptr<LoopbackClient> client = std::move(*it);
    forget(it);
    const std::string t = target();
    client->trySend("GET " + t + " HTTP/1.0\r\n\r\n");
    stallerGivesWay();
    const std::string response = client->receiveAll(kPatience);
    read();
    if (response.empty() && client->ended() && wasDropped(client->localPort())) return;  // made room, and told so
    EXPECT_EQ(bodyOf(response), echoText(t)) << "a silent connection that spoke " << where();
    ++answered_;
  }

  void silentLeaves() {
    event_ += "silentLeaves ";
    if (silent_.empty()) return probe();
    auto it = silent_.begin() + between(0, static_cast<int>(silent_.size()) - 1);
    if (between(0, 1) == 0) (*it)->resetOnClose();
    forget(it);
  }

  /// A health check: connects, and ends (or, on port 5000, resets) without a byte.
  void probe() {
    event_ += "probe ";
    const Service service = between(0, 2) == 0 ? kEcho : kHttp;
    auto probe = connect(service);
    if (service == kHttp && between(0, 1) == 0) probe->resetOnClose();
  }

  void echo() {
    event_ += "echo ";
    std::string bytes(static_cast<std::size_t>(between(1, 5000)), '\0');
    for (char& c : bytes) c = static_cast<char>(between(0, 255));
    auto client = connect(kEcho);
    EXPECT_EQ(client->exchange(bytes, kPatience), bytes) << "byte echo " << where();
  }

  void echoWithoutThread() {
    event_ += "echoWithoutThread ";
    {
      std::lock_guard<std::mutex> hold(machine_.lock);
      ++machine_.refuseThreads;
    }
    auto client = connect(kEcho);
    client->trySend("lost");
    EXPECT_EQ(client->receiveAll(kPatience), "") << where();
    EXPECT_TRUE(client->ended()) << "a connection without a thread was kept " << where();
    ++threadsRefused_;
  }

  /// The next accept fails and takes its connection with it (a connection reset while queued).
  void lostAccept() {
    event_ += "lostAccept ";
    const Service service = between(0, 1) == 0 ? kHttp : kEcho;
    {
      std::lock_guard<std::mutex> hold(machine_.lock);
      machine_.lose[service].push_back(anyOf(losses_));
    }
    auto client = connect(service);
    client->trySend(service == kHttp ? "GET /lost HTTP/1.0\r\n\r\n" : "lost");
    EXPECT_EQ(client->receiveAll(kPatience), "") << where();
    EXPECT_TRUE(client->ended()) << "a lost connection was kept " << where();
  }

  /// A POST whose echo the client never reads: it is given up once a client waits, unless
  /// the buffers took the whole echo.
  void notReading() {
    event_ += "notReading ";
    if (staller_) return request();
    const std::string body(1 << 20, 'r');
    auto reader = connect(kHttp);
    reader->send("POST /unread HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    ++answered_;  // logged as it is answered, whether it takes its answer or not
    // The next client comes once the body is read, as its access line tells: the last of the
    // body may still be on its way when the send returns, and a machine slow enough to hold
    // it past the walk's short silence would have the reader given up unanswered.
    EXPECT_TRUE(eventually(
        [&] {
          read();
          return accessLines_ >= answered_;
        },
        kPatience))
        << "an unread POST was not answered " << where();
    mayBeGivenUp_.push_back(reader->localPort());
    request();
  }

  void startShortage() {
    event_ += "startShortage ";
    std::lock_guard<std::mutex> hold(machine_.lock);
    machine_.shortage = true;
    machine_.shortageCode = anyOf(shortages_);
    shortage_ = true;
  }

  /// Descriptors come back: what was queued meanwhile is served.
  void endShortage() {
    event_ += "endShortage ";
    {
      std::lock_guard<std::mutex> hold(machine_.lock);
      machine_.shortage = false;
    }
    shortage_ = false;
    bool httpQueued = false;
    for (Pending& p : queued_) {
      std::string got = p.client->receiveAll(kPatience);
      if (p.service == kHttp) {
        httpQueued = true;
        got = bodyOf(got);
        ++answered_;
      }
      EXPECT_EQ(got, p.expected) << "a connection queued in a shortage " << where();
    }
    if (httpQueued) stallerGivesWay();
    queued_.clear();
    queuedProbes_.clear();
  }

  void queued(Service service) {
    event_ += service == kHttp ? "queuedRequest " : "queuedEcho ";
    const std::string t = target();
    Pending p{connect(service), service == kHttp ? echoText(t) : "queued " + t, service};
    p.client->send(service == kHttp ? "GET " + t + " HTTP/1.0\r\n\r\n" : p.expected);
    p.client->shutdownSend();
    queued_.push_back(std::move(p));
  }

  void queuedProbe() {
    event_ += "queuedProbe ";
    Pending p{connect(kHttp), "", kHttp};
    p.client->close();
    queuedProbes_.push_back(std::move(p));
  }

  bool wasDropped(std::uint16_t port) const {
    return std::find(dropped_.begin(), dropped_.end(), port) != dropped_.end();
  }

  /// Reads what the console says and sets it against what the walk made happen.
  void checkPromises() {
    // Every connection is taken from its queue, but for those a shortage holds there.
    const auto allTaken = [&](Service s) {
      std::size_t held = s == kHttp ? queuedProbes_.size() : 0;
      for (const Pending& p : queued_) held += p.service == s ? 1 : 0;
      const std::size_t taken = machine_.takenFrom(s);
      return taken <= made_[s] && taken + held >= made_[s];
    };
    // The console's lines of a step are written before its clients see their outcome, but for
    // those of connections nobody waits for (a probe's "new connect", a failed accept's
    // report): the counts are waited for, then must match exactly.
    const bool settled = eventually(
        [&] {
          read();
          return allTaken(kHttp) && allTaken(kEcho) && acceptReports_ == machine_.reportsDue() &&
                 newConnects_ == machine_.echoesStarted() && accessLines_ >= answered_ &&
                 accessLines_ <= answered_ + queued_.size();
        },
        kPatience);
    EXPECT_TRUE(settled) << where() << ": taken " << machine_.takenFrom(kHttp) << "+" << machine_.takenFrom(kEcho)
                         << " of " << made_[kHttp] << "+" << made_[kEcho] << ", accept reports " << describe(acceptReports_)
                         << " of " << describe(machine_.reportsDue()) << ", new connect " << newConnects_ << " of "
                         << machine_.echoesStarted() << ", access lines " << accessLines_ << " of " << answered_;
    EXPECT_EQ(threadReports_, threadsRefused_) << where();
    // Every connection given up was told of once, and none else.
    for (std::uint16_t port : givenUp_) {
      auto it = std::find(givenUpLines_.begin(), givenUpLines_.end(), port);
      EXPECT_NE(it, givenUpLines_.end()) << "no line for the given up 127.0.0.1:" << port << " " << where();
      if (it != givenUpLines_.end()) givenUpLines_.erase(it);
    }
    for (std::uint16_t port : givenUpLines_)
      EXPECT_NE(std::find(mayBeGivenUp_.begin(), mayBeGivenUp_.end(), port), mayBeGivenUp_.end())
          << "given up unasked: 127.0.0.1:" << port << " " << where();
    givenUp_.clear();
    givenUpLines_.clear();
    mayBeGivenUp_.clear();
    // No more held than the bound, and the one served: those that made room were told of, and
    // every other silent connection is still open.
    EXPECT_TRUE(eventually([&] { return silentStillOpen() <= kHeldAtMost + 1; }, kPatience))
        << silent_.size() << " silent connections open " << where();
    for (const std::string& line : unexpected_) ADD_FAILURE() << "unexpected console line \"" << line << "\" " << where();
    unexpected_.clear();
  }

  /// Forgets the silent connections the server has closed, each of which must have been told of.
  std::size_t silentStillOpen() {
    for (auto it = silent_.begin(); it != silent_.end();) {
      (*it)->receive(1, std::chrono::milliseconds(0));
      if (!(*it)->ended()) {
        ++it;
        continue;
      }
      read();  // its line came before its end
      EXPECT_TRUE(wasDropped((*it)->localPort())) << "a silent connection ended unsaid " << where();
      it = forget(it);
    }
    return silent_.size();
  }

  static std::string describe(const std::map<std::string, std::size_t>& counts) {
    std::string text = "{";
    for (const auto& c : counts) text += " \"" + c.first + "\" x" + std::to_string(c.second);
    return text + " }";
  }

  void read() {
    static const std::string kGaveUp = "gave up 127.0.0.1:";
    for (const std::string& line : console_.newLines()) {
      if (line == "new connect") {
        ++newConnects_;
      } else if (startsWith(line, "127.0.0.1 - - [") && line.find("\" 200 -") != std::string::npos) {
        ++accessLines_;
      } else if (line == "thread: " + testing_support::serverErrorText(testing_support::kNoThread)) {
        ++threadReports_;
      } else if (startsWith(line, "accept: ")) {
        ++acceptReports_[line];
      } else if (startsWith(line, kGaveUp)) {
        const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(kGaveUp.size())));
        if (line.find(" connections waited") != std::string::npos) dropped_.push_back(port);
        else givenUpLines_.push_back(port);
      } else {
        unexpected_.push_back(line);
      }
    }
  }

  std::mt19937 random_;
  std::vector<int> shortages_;  // accept failures that leave the connection queued
  std::vector<int> losses_;     // and those that take it with them
  Machine machine_;
  ConsoleFile console_;  // made before the servers, gone after them
  std::unique_ptr<RunningServer> http_;
  std::unique_ptr<RunningServer> echo_;
  int step_ = 0;
  std::string event_;  // what the step did, for the failure's message

  std::unique_ptr<LoopbackClient> staller_;
  std::deque<std::unique_ptr<LoopbackClient>> silent_;  // in the order they came
  std::size_t olderThanStaller_ = 0;  // the first of silent_, which came before the staller
  std::vector<Pending> queued_;
  std::vector<Pending> queuedProbes_;
  bool shortage_ = false;

  // What the walk made happen.
  std::size_t made_[2] = {0, 0};
  std::size_t answered_ = 0;
  int threadsRefused_ = 0;
  std::vector<std::uint16_t> givenUp_;
  std::vector<std::uint16_t> mayBeGivenUp_;
  // What the console told.
  std::size_t accessLines_ = 0;
  std::size_t newConnects_ = 0;
  int threadReports_ = 0;
  std::map<std::string, std::size_t> acceptReports_;
  std::vector<std::uint16_t> givenUpLines_;
  std::vector<std::uint16_t> dropped_;
  std::vector<std::string> unexpected_;
};

unsigned walkSeed() {
  if (const char* seed = std::getenv("ECHO_WALK_SEED")) return static_cast<unsigned>(std::stoul(seed));
  return std::random_device()();
}

TEST(ServicesWalk, EveryPromiseHoldsAfterEveryStepOfARandomLifetime) {
  const unsigned seed = walkSeed();
  std::printf("walk seed %u (ECHO_WALK_SEED=%u replays it)\n", seed, seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  net::Console::flush();  // the console's writer runs before and after
#ifndef _WIN32
  const long descriptors = testing_support::openDescriptors();
  const long threads = testing_support::runningThreads();
#endif
  const auto end = std::chrono::steady_clock::now() + kWalkTime;
  int steps = 0;
  {
    Walk walk(seed);
    for (; steps < kSteps && std::chrono::steady_clock::now() < end && !HasFailure(); ++steps) walk.step(steps);
    if (!HasFailure()) walk.finish();
  }
  std::printf("walk seed %u: %d steps\n", seed, steps);
#ifndef _WIN32
  // Connection threads end a moment after their last line.
  EXPECT_TRUE(eventually([&] { return testing_support::runningThreads() == threads; }, kPatience))
      << testing_support::runningThreads() << " threads, " << threads << " before";
  EXPECT_EQ(testing_support::openDescriptors(), descriptors);
#endif
}

}  // namespace
