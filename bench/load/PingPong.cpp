// Ping-pong: every connection sends a 64-byte message, waits for all 64 bytes back, checks
// them and sends the next. Every round trip begun before the deadline counts, the last ones
// waited for, and the rate is over the time until they have ended.
//
// The connections are shared out over THREADS threads (by default one per core the process
// may run on), each with its own epoll loop, counts and latency histogram, all started at
// one moment and merged at the end, so that the client is not the limit of the load.
//
// Given several ports, it opens CONNECTIONS to each, and the ports take turns of kTurnNs, each
// SECONDS of turns in all: servers measured in one run see the machine alike, where one run
// after another can each fall into another of a virtual machine's speeds. A turn's last round
// trips are waited for, on every load thread, before the next port's connections start, so
// that two servers are never at work at once.

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Cpu.h"
#include "Histogram.h"
#include "Modes.h"
#include "Net.h"
#include "Pattern.h"

namespace load {

namespace {

constexpr std::size_t kMessage = 64;
constexpr std::uint64_t kDrainNs = 5000000000ull;
constexpr std::uint64_t kTurnNs = 250000000ull;
constexpr int kWarmUpTimeoutMs = 5000;

struct Connection {
  int fd = -1;
  std::size_t port = 0;  // its port's place among those given
  std::uint64_t seq = 0;
  std::uint64_t timed = 0;  // round trips finished within their turn
  std::size_t got = 0;
  std::uint64_t sentAt = 0;
  std::uint64_t turnEnd = 0;  // the end of the turn its round trip began in
  bool waiting = false;
  bool dead = false;  // failed, closed or out of step: never sent to again
  char expect[kMessage];
  char in[kMessage];
};

// Connection i's messages are consecutive pieces of its own pattern stream.
void nextMessage(std::size_t index, Connection& c) { patternBytes(index, c.seq * kMessage, c.expect, kMessage); }

/// The turns of a run: turn t is port t % ports's, from start + t * length for length.
struct Turns {
  std::uint64_t start = 0, length = 0;
  std::size_t ports = 1, count = 1;
  /// The turn under way at now; count or more once the last has ended.
  std::size_t at(std::uint64_t now) const { return now < start ? 0 : static_cast<std::size_t>((now - start) / length); }
  std::uint64_t end(std::size_t turn) const { return start + (turn + 1) * length; }
};

/// A start line every load thread waits at, so that all begin at the same moment.
class StartGate {
 public:
  void open(const Turns& turns) {
    std::lock_guard<std::mutex> lock(mutex_);
    turns_ = turns;
    open_ = true;
    opened_.notify_all();
  }
  Turns wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
    return turns_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  Turns turns_;
};

/// Where the load threads meet between turns: a turn's connections start only once every
/// thread's round trips of the turn before have ended.
class TurnBarrier {
 public:
  explicit TurnBarrier(std::size_t threads) : at_(threads, 0) {}
  /// Thread w has nothing in flight and would begin turn t: waits until every thread would, or
  /// until the turn ends (false), as after a stall.
  bool ready(std::size_t w, std::size_t t, std::uint64_t turnEndNs) {
    std::unique_lock<std::mutex> lock(mutex_);
    at_[w] = t;
    moved_.notify_all();
    const std::chrono::steady_clock::time_point end{std::chrono::nanoseconds(turnEndNs)};  // both CLOCK_MONOTONIC
    return moved_.wait_until(lock, end, [&] { return std::all_of(at_.begin(), at_.end(), [t](std::size_t a) { return a >= t; }); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable moved_;
  std::vector<std::size_t> at_;
};

/// What one load thread measured of one port.
struct PortFigures {
  Histogram latencies;
  std::uint64_t done = 0, mismatches = 0, failures = 0;
  std::uint64_t busyNs = 0;  // from its turns' starts until their last round trips ended
  double cpuSeconds = 0;     // the thread's CPU over that time
};

/// One load thread: its share of each port's connections, in an epoll loop of its own. A
/// port's connections start once every thread's round trips of the last turn have ended, so
/// that two servers are never at work at once.
struct Worker {
  std::size_t index = 0;
  std::vector<std::size_t> mine;
  std::vector<PortFigures> byPort;

  void run(std::vector<Connection>& conns, StartGate& gate, TurnBarrier& barrier) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i : mine) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
    }
    const Turns turns = gate.wait();
    byPort.resize(turns.ports);
    const std::uint64_t last = turns.end(turns.count - 1);
    std::size_t inFlight = 0;
    auto send = [&](std::size_t i, std::uint64_t turnEnd) {
      Connection& c = conns[i];
      nextMessage(i, c);
      c.sentAt = nowNs();
      c.turnEnd = turnEnd;
      if (!sendAll(c.fd, c.expect, kMessage)) {
        ++byPort[c.port].failures;
        c.dead = true;
        return;
      }
      c.waiting = true;
      ++inFlight;
    };

    std::size_t turn = turns.count;  // the turn whose connections were started last; none yet
    std::uint64_t busySince = 0;
    double cpuSince = 0;
    bool busy = false;
    std::vector<epoll_event> events(256);
    while (true) {
      std::uint64_t now = nowNs();
      if (busy && inFlight == 0) {  // the turn's round trips have all ended
        PortFigures& f = byPort[turn % turns.ports];
        f.busyNs += now - busySince;
        f.cpuSeconds += threadCpuSeconds() - cpuSince;
        busy = false;
      }
      std::size_t t = turns.at(now);
      if (!busy && t != turn && t < turns.count) {
        if (!barrier.ready(index, t, turns.end(t))) continue;
        turn = t;
        busy = true;
        busySince = nowNs();
        cpuSince = threadCpuSeconds();
        for (std::size_t i : mine)
          if (conns[i].port == t % turns.ports && !conns[i].dead) send(i, turns.end(t));
        continue;
      }
      if (now >= last && (!busy || now >= last + kDrainNs)) break;
      std::uint64_t untilTurnEnd = now < last ? turns.end(t) - now : 0;
      int timeoutMs = static_cast<int>(std::min<std::uint64_t>(100, (untilTurnEnd + 999999) / 1000000));
      int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), std::max(timeoutMs, 1));
      for (int e = 0; e < n; ++e) {
        std::size_t i = events[e].data.u64;
        Connection& c = conns[i];
        PortFigures& f = byPort[c.port];
        if (!c.waiting) {  // bytes nobody asked for, or the peer closed
          ++f.mismatches;
          c.dead = true;
          epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
          continue;
        }
        ssize_t got = ::recv(c.fd, c.in + c.got, kMessage - c.got, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) {
          ++f.failures;
          c.waiting = false;
          c.dead = true;
          --inFlight;
          epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
          continue;
        }
        c.got += static_cast<std::size_t>(got);
        if (c.got < kMessage) continue;
        std::uint64_t done = nowNs();
        c.got = 0;
        c.waiting = false;
        --inFlight;
        if (std::memcmp(c.in, c.expect, kMessage) != 0) ++f.mismatches;
        ++f.done;
        ++c.timed;
        f.latencies.record(done - c.sentAt);
        ++c.seq;
        if (done < c.turnEnd) send(i, c.turnEnd);
      }
    }
    for (std::size_t i : mine)
      if (conns[i].waiting) ++byPort[conns[i].port].failures;  // never answered
    ::close(ep);
  }
};

/// "5001,8084": the ports, each once; empty when the list is not one.
std::vector<std::uint16_t> parsePorts(const char* list) {
  std::vector<std::uint16_t> ports;
  for (const char* p = list;; ++p) {
    char* end = nullptr;
    unsigned long port = std::strtoul(p, &end, 10);
    if (end == p || port == 0 || port > 65535 || std::find(ports.begin(), ports.end(), port) != ports.end()) return {};
    ports.push_back(static_cast<std::uint16_t>(port));
    if (*end == '\0') return ports;
    if (*end != ',') return {};
    p = end;
  }
}

}  // namespace

int pingPong(int argc, char** argv) {
  const char* usage = "pingpong PORT[,PORT...] CONNECTIONS SECONDS [--threads N]";
  if (argc != 3 && !(argc == 5 && !std::strcmp(argv[3], "--threads"))) return fail(usage);
  std::vector<std::uint16_t> ports = parsePorts(argv[0]);
  std::size_t count = std::strtoul(argv[1], nullptr, 10);
  double seconds = std::atof(argv[2]);
  std::size_t threads = argc == 5 ? std::strtoul(argv[4], nullptr, 10) : affinityCores();
  if (ports.empty() || count == 0 || !(seconds >= 0.001) || threads == 0) return fail(usage);
  threads = std::min(threads, count);
  raiseDescriptorLimit();

  // One port has a single turn of SECONDS; several take turns, SECONDS each in all.
  Turns turns;
  turns.ports = ports.size();
  const auto total = static_cast<std::uint64_t>(seconds * 1e9);
  const std::uint64_t perPort = ports.size() == 1 ? 1 : std::max<std::uint64_t>(1, (total + kTurnNs / 2) / kTurnNs);
  turns.length = ports.size() == 1 ? total : kTurnNs;
  turns.count = static_cast<std::size_t>(perPort) * ports.size();
  const double portSeconds = static_cast<double>(perPort * turns.length) / 1e9;

  std::vector<Connection> conns(count * ports.size());
  // One at a time, each checked with a first round trip, so the listen queue never overflows.
  for (std::size_t i = 0; i < conns.size(); ++i) {
    Connection& c = conns[i];
    c.port = i / count;
    c.fd = connectLoopback(ports[c.port]);
    if (c.fd < 0) return fail("connect " + std::to_string(i) + ": " + std::strerror(errno));
    nextMessage(i, c);
    if (!sendAll(c.fd, c.expect, kMessage) || !receiveExact(c.fd, c.in, kMessage, kWarmUpTimeoutMs) ||
        std::memcmp(c.in, c.expect, kMessage) != 0)
      return fail("first round trip on connection " + std::to_string(i));
    ++c.seq;
  }

  // Thread t has the connections [t * count / threads, (t + 1) * count / threads) of each port.
  std::vector<Worker> workers(threads);
  for (std::size_t t = 0; t < threads; ++t) {
    workers[t].index = t;
    for (std::size_t p = 0; p < ports.size(); ++p)
      for (std::size_t i = t * count / threads; i < (t + 1) * count / threads; ++i) workers[t].mine.push_back(p * count + i);
  }
  StartGate gate;
  TurnBarrier barrier(threads);
  std::vector<std::thread> running;
  for (std::size_t t = 0; t < threads; ++t) running.emplace_back([&, t] { workers[t].run(conns, gate, barrier); });
  turns.start = nowNs();
  gate.open(turns);
  for (std::thread& t : running) t.join();

  bool clean = true;
  for (std::size_t p = 0; p < ports.size(); ++p) {
    Histogram latencies;
    std::uint64_t done = 0, mismatches = 0, failures = 0, leastDone = UINT64_MAX, mostDone = 0;
    double cpu = 0, busiest = 0, busySeconds = 0;
    for (const Worker& w : workers) {
      const PortFigures& f = w.byPort[p];
      latencies.merge(f.latencies);
      done += f.done;
      mismatches += f.mismatches;
      failures += f.failures;
      leastDone = std::min(leastDone, f.done);
      mostDone = std::max(mostDone, f.done);
      cpu += f.cpuSeconds;
      if (f.busyNs > 0) busiest = std::max(busiest, f.cpuSeconds * 1e9 / static_cast<double>(f.busyNs));
      busySeconds = std::max(busySeconds, static_cast<double>(f.busyNs) / 1e9);
    }
    std::size_t used = 0;
    for (std::size_t i = p * count; i < (p + 1) * count; ++i) used += conns[i].timed > 0;
    clean = clean && !mismatches && !failures;
    std::printf(
        "port=%u connections=%zu seconds=%.3f round_trips=%llu rate=%.1f p50_us=%.1f p99_us=%.1f mismatches=%llu failures=%llu "
        "threads=%zu connections_used=%zu latency_samples=%llu thread_round_trips_min=%llu thread_round_trips_max=%llu "
        "client_cpu_s=%.4f client_wall_s=%.4f client_busiest_thread=%.3f\n",
        static_cast<unsigned>(ports[p]), count, portSeconds, static_cast<unsigned long long>(done), busySeconds > 0 ? static_cast<double>(done) / busySeconds : 0.0,
        latencies.percentileUs(0.50), latencies.percentileUs(0.99), static_cast<unsigned long long>(mismatches),
        static_cast<unsigned long long>(failures), threads, used, static_cast<unsigned long long>(latencies.count()),
        static_cast<unsigned long long>(leastDone), static_cast<unsigned long long>(mostDone), cpu, busySeconds, busiest);
  }
  for (Connection& c : conns) ::close(c.fd);
  return clean ? 0 : 1;
}

}  // namespace load
