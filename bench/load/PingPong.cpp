// Ping-pong: every connection sends a 64-byte message, waits for all 64 bytes back, checks
// them and sends the next. Rates count round trips finished before the deadline; the ones
// in flight then are still waited for and checked.
//
// The connections are shared out over THREADS threads (by default one per core the process
// may run on), each with its own epoll loop, counts and latency histogram, all started at
// one moment and merged at the end, so that the client is not the limit of the load.

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
constexpr int kWarmUpTimeoutMs = 5000;

struct Connection {
  int fd = -1;
  std::uint64_t seq = 0;
  std::uint64_t timed = 0;  // round trips finished before the deadline
  std::size_t got = 0;
  std::uint64_t sentAt = 0;
  bool waiting = false;
  char expect[kMessage];
  char in[kMessage];
};

// Connection i's messages are consecutive pieces of its own pattern stream.
void nextMessage(std::size_t index, Connection& c) { patternBytes(index, c.seq * kMessage, c.expect, kMessage); }

/// A start line every load thread waits at, so that all begin at the same moment.
class StartGate {
 public:
  void open(std::uint64_t start, std::uint64_t deadline) {
    std::lock_guard<std::mutex> lock(mutex_);
    start_ = start;
    deadline_ = deadline;
    open_ = true;
    opened_.notify_all();
  }
  void wait(std::uint64_t& start, std::uint64_t& deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
    start = start_;
    deadline = deadline_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  std::uint64_t start_ = 0, deadline_ = 0;
};

/// One load thread: its share [first, last) of the connections, in an epoll loop of its own.
struct Worker {
  std::size_t first = 0, last = 0;
  Histogram latencies;
  std::uint64_t done = 0, mismatches = 0, failures = 0;
  double cpuSeconds = 0, wallSeconds = 0;

  void run(std::vector<Connection>& conns, StartGate& gate) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = first; i < last; ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
    }
    std::uint64_t start = 0, deadline = 0;
    gate.wait(start, deadline);
    const double cpuBefore = threadCpuSeconds();
    std::size_t inFlight = 0;
    auto send = [&](std::size_t i) {
      Connection& c = conns[i];
      nextMessage(i, c);
      c.sentAt = nowNs();
      if (!sendAll(c.fd, c.expect, kMessage)) {
        ++failures;
        return;
      }
      c.waiting = true;
      ++inFlight;
    };
    for (std::size_t i = first; i < last; ++i) send(i);

    std::vector<epoll_event> events(256);
    while (inFlight > 0 && nowNs() < deadline + kDrainNs) {
      int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
      for (int e = 0; e < n; ++e) {
        std::size_t i = events[e].data.u64;
        Connection& c = conns[i];
        if (!c.waiting) {  // bytes nobody asked for, or the peer closed
          ++mismatches;
          epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
          continue;
        }
        ssize_t got = ::recv(c.fd, c.in + c.got, kMessage - c.got, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) {
          ++failures;
          c.waiting = false;
          --inFlight;
          epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
          continue;
        }
        c.got += static_cast<std::size_t>(got);
        if (c.got < kMessage) continue;
        std::uint64_t now = nowNs();
        c.got = 0;
        c.waiting = false;
        --inFlight;
        if (std::memcmp(c.in, c.expect, kMessage) != 0) ++mismatches;
        if (now > deadline) continue;
        ++done;
        ++c.timed;
        latencies.record(now - c.sentAt);
        ++c.seq;
        send(i);
      }
    }
    failures += inFlight;  // never answered
    cpuSeconds = threadCpuSeconds() - cpuBefore;
    wallSeconds = static_cast<double>(nowNs() - start) / 1e9;
    ::close(ep);
  }
};

}  // namespace

int pingPong(int argc, char** argv) {
  const char* usage = "pingpong PORT CONNECTIONS SECONDS [--threads N]";
  if (argc != 3 && !(argc == 5 && !std::strcmp(argv[3], "--threads"))) return fail(usage);
  auto port = static_cast<std::uint16_t>(std::atoi(argv[0]));
  std::size_t count = std::strtoul(argv[1], nullptr, 10);
  double seconds = std::atof(argv[2]);
  std::size_t threads = argc == 5 ? std::strtoul(argv[4], nullptr, 10) : affinityCores();
  if (count == 0 || threads == 0) return fail(usage);
  threads = std::min(threads, count);
  raiseDescriptorLimit();

  std::vector<Connection> conns(count);
  // One at a time, each checked with a first round trip, so the listen queue never overflows.
  for (std::size_t i = 0; i < count; ++i) {
    Connection& c = conns[i];
    c.fd = connectLoopback(port);
    if (c.fd < 0) return fail("connect " + std::to_string(i) + ": " + std::strerror(errno));
    nextMessage(i, c);
    if (!sendAll(c.fd, c.expect, kMessage) || !receiveExact(c.fd, c.in, kMessage, kWarmUpTimeoutMs) ||
        std::memcmp(c.in, c.expect, kMessage) != 0)
      return fail("first round trip on connection " + std::to_string(i));
    ++c.seq;
  }

  // Thread t has the connections [t * count / threads, (t + 1) * count / threads).
  std::vector<Worker> workers(threads);
  StartGate gate;
  std::vector<std::thread> running;
  for (std::size_t t = 0; t < threads; ++t) {
    workers[t].first = t * count / threads;
    workers[t].last = (t + 1) * count / threads;
    running.emplace_back([&, t] { workers[t].run(conns, gate); });
  }
  const double cpuBefore = processCpuSeconds();
  const std::uint64_t start = nowNs();
  gate.open(start, start + static_cast<std::uint64_t>(seconds * 1e9));
  for (std::thread& t : running) t.join();
  const double cpu = processCpuSeconds() - cpuBefore;
  const double wall = static_cast<double>(nowNs() - start) / 1e9;

  Histogram latencies;
  std::uint64_t done = 0, mismatches = 0, failures = 0, leastDone = UINT64_MAX, mostDone = 0;
  double busiest = 0;
  for (const Worker& w : workers) {
    latencies.merge(w.latencies);
    done += w.done;
    mismatches += w.mismatches;
    failures += w.failures;
    leastDone = std::min(leastDone, w.done);
    mostDone = std::max(mostDone, w.done);
    if (w.wallSeconds > 0) busiest = std::max(busiest, w.cpuSeconds / w.wallSeconds);
  }
  std::size_t used = 0;
  for (Connection& c : conns) {
    used += c.timed > 0;
    ::close(c.fd);
  }

  std::printf(
      "connections=%zu seconds=%.3f round_trips=%llu rate=%.1f p50_us=%.1f p99_us=%.1f mismatches=%llu failures=%llu "
      "threads=%zu connections_used=%zu latency_samples=%llu thread_round_trips_min=%llu thread_round_trips_max=%llu "
      "client_cpu_s=%.4f client_wall_s=%.4f client_busiest_thread=%.3f\n",
      count, seconds, static_cast<unsigned long long>(done), static_cast<double>(done) / seconds,
      latencies.percentileUs(0.50), latencies.percentileUs(0.99), static_cast<unsigned long long>(mismatches),
      static_cast<unsigned long long>(failures), threads, used, static_cast<unsigned long long>(latencies.count()),
      static_cast<unsigned long long>(leastDone), static_cast<unsigned long long>(mostDone), cpu, wall, busiest);
  return mismatches || failures ? 1 : 0;
}

}  // namespace load
