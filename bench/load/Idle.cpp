// Idle: opens CONNECTIONS connections one after another, checks each with a one-byte echo
// (after an echoed burst of BURST_BYTES pattern bytes, if given), lets the server settle and
// reads its resident set; then checks none of them was dropped.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
constexpr int kEchoTimeoutMs = 5000;
}

int idle(int argc, char** argv) {
  if (argc != 4 && argc != 5) return fail("idle PORT CONNECTIONS SERVER_PID SETTLE_MS [BURST_BYTES]");
  auto port = static_cast<std::uint16_t>(std::atoi(argv[0]));
  std::size_t count = std::strtoul(argv[1], nullptr, 10);
  auto pid = static_cast<pid_t>(std::atol(argv[2]));
  unsigned settleMs = static_cast<unsigned>(std::atoi(argv[3]));
  std::size_t burst = argc == 5 ? std::strtoul(argv[4], nullptr, 10) : 0;
  std::vector<char> burstOut(burst), burstBack(burst);
  long limit = raiseDescriptorLimit();
  if (limit < static_cast<long>(count) + 16) return fail("descriptor limit " + std::to_string(limit) + " too low");

  long before = residentKiB(pid), heapBefore = heapKiB(pid), ownBefore = privateKiB(pid);
  std::vector<int> fds;
  fds.reserve(count);
  std::size_t failures = 0;
  std::string firstFailure;
  for (std::size_t i = 0; i < count; ++i) {
    int fd = connectLoopback(port);
    bool ok = fd >= 0;
    if (ok && burst > 0) {
      patternBytes(i, 0, burstOut.data(), burst);
      ok = sendAll(fd, burstOut.data(), burst) && receiveExact(fd, burstBack.data(), burst, kEchoTimeoutMs) &&
           burstOut == burstBack;
    }
    char out = static_cast<char>(i * 31 + 7), back = 0;
    if (ok && sendAll(fd, &out, 1) && receiveExact(fd, &back, 1, kEchoTimeoutMs) && back == out) {
      fds.push_back(fd);
      continue;
    }
    if (firstFailure.empty()) firstFailure = "connection " + std::to_string(i) + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    if (++failures >= 10) break;  // the server has given up; no point in going on
  }
  const std::uint64_t settleUntil = nowNs() + settleMs * 1000000ull;
  while (nowNs() < settleUntil) usleep(10000);
  long held = residentKiB(pid), heapHeld = heapKiB(pid);

  // A connection the server dropped is readable now (end of stream or reset).
  std::vector<pollfd> polls;
  for (int fd : fds) polls.push_back({fd, POLLIN, 0});
  std::size_t dropped = 0;
  if (!polls.empty() && ::poll(polls.data(), polls.size(), 0) > 0)
    for (const pollfd& p : polls) dropped += p.revents != 0;
  for (int fd : fds) ::close(fd);

  auto perConnection = [&](long kib) { return fds.empty() ? 0 : static_cast<double>(kib) * 1024.0 / static_cast<double>(fds.size()); };
  std::printf(
      "connections=%zu rss_idle_kib=%ld private_idle_kib=%ld rss_held_kib=%ld bytes_per_connection=%.0f "
      "heap_bytes_per_connection=%.0f failures=%zu dropped=%zu\n",
      fds.size(), before, ownBefore, held, perConnection(held - before), perConnection(heapHeld - heapBefore), failures,
      dropped);
  if (!firstFailure.empty()) std::fprintf(stderr, "first failure: %s\n", firstFailure.c_str());
  return failures || dropped ? 1 : 0;
}

}  // namespace load
