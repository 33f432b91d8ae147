// Ping-pong: every connection sends a 64-byte message, waits for all 64 bytes back, checks
// them and sends the next. Rates count round trips finished before the deadline; the ones
// in flight then are still waited for and checked.

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Modes.h"
#include "Net.h"
#include "Pattern.h"

namespace load {

namespace {

constexpr std::size_t kMessage = 64;
// Grace of 5 s after the deadline for replies still in flight.
constexpr std::uint64_t kDrainNs = 5000000000ull;
constexpr int kWarmUpTimeoutMs = 5000;

// One socket with at most one outstanding message: expect holds the bytes sent, in collects the
// reply and got counts how much of it has arrived. waiting is true from a successful send until
// the whole reply is in or the receive fails; inFlight counts the connections in that state.
struct Connection {
  int fd = -1;
  // Number of the next message; times 64 it gives the offset in the pattern stream, so message 2
  // starts at byte 128.
  std::uint64_t seq = 0;
  std::size_t got = 0;
  std::uint64_t sentAt = 0;
  bool waiting = false;
  char expect[kMessage];
  char in[kMessage];
};

// Connection i's messages are consecutive pieces of its own pattern stream.
void nextMessage(std::size_t index, Connection& c) { patternBytes(index, c.seq * kMessage, c.expect, kMessage); }

// Takes the value at index p * (size - 1), rounded down: 10 samples and p = 0.50 give 4.5, so
// index 4. nth_element puts that value in place without a full sort, but reorders ns.
double percentileUs(std::vector<std::uint32_t>& ns, double p) {
  if (ns.empty()) return 0;
  std::size_t k = static_cast<std::size_t>(p * static_cast<double>(ns.size() - 1));
  std::nth_element(ns.begin(), ns.begin() + static_cast<long>(k), ns.end());
  return ns[k] / 1000.0;
}

}  // namespace

int pingPong(int argc, char** argv) {
  if (argc != 3) return fail("pingpong PORT CONNECTIONS SECONDS");
  auto port = static_cast<std::uint16_t>(std::atoi(argv[0]));
  std::size_t count = std::strtoul(argv[1], nullptr, 10);
  double seconds = std::atof(argv[2]);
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

  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < count; ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The index, not the descriptor, comes back with each event, as it leads to the Connection and
    // its pattern stream.
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
  }

  std::vector<std::uint32_t> latencies;
  latencies.reserve(1 << 20);
  std::uint64_t done = 0, mismatches = 0, failures = 0;
  std::size_t inFlight = 0;
  const std::uint64_t start = nowNs();
  const std::uint64_t deadline = start + static_cast<std::uint64_t>(seconds * 1e9);

  // The time is stamped before sending, so the latency includes the send call itself. A failed
  // send leaves waiting and inFlight untouched, so the loop below does not wait for its reply.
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
  for (std::size_t i = 0; i < count; ++i) send(i);

  std::vector<epoll_event> events(256);
  // The 100 ms limit on epoll_wait lets the clock be checked again even when no event comes.
  while (inFlight > 0 && nowNs() < deadline + kDrainNs) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int e = 0; e < n; ++e) {
      std::size_t i = events[e].data.u64;
      Connection& c = conns[i];
      if (!c.waiting) {  // bytes nobody asked for, or the peer closed
        ++mismatches;
        // The epoll set is level-triggered: left in it, a closed or unread socket would be
        // reported again on every pass.
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        continue;
      }
      // A reply may come in pieces: after 40 bytes, the next call asks for the remaining 24 and
      // appends them.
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
      // A late reply has been checked above, but adds no round trip or latency and triggers no new
      // message; that is how inFlight runs down to zero.
      if (now > deadline) continue;
      ++done;
      // Capped to fit 32 bits: a latency above about 4.29 s is stored as the maximum instead of
      // wrapping to a small value.
      latencies.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(now - c.sentAt, UINT32_MAX)));
      ++c.seq;
      send(i);
    }
  }
  failures += inFlight;  // never answered
  for (Connection& c : conns) ::close(c.fd);
  ::close(ep);

  std::printf("connections=%zu seconds=%.3f round_trips=%llu rate=%.1f p50_us=%.1f p99_us=%.1f mismatches=%llu failures=%llu\n",
              count, seconds, static_cast<unsigned long long>(done), static_cast<double>(done) / seconds,
              percentileUs(latencies, 0.50), percentileUs(latencies, 0.99), static_cast<unsigned long long>(mismatches),
              static_cast<unsigned long long>(failures));
  return mismatches || failures ? 1 : 0;
}

}  // namespace load
