// Stream: one connection carries MIB mebibytes of pattern bytes to the echo while a second
// thread reads them back and checks every byte; the rate is bytes over the time from the
// first send to the end of stream.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Cpu.h"
#include "Modes.h"
#include "Net.h"
#include "Pattern.h"

namespace load {

namespace {
constexpr std::uint64_t kStreamId = 0x5354524541ull;
constexpr std::size_t kWriteBytes = 64 * 1024;
constexpr std::size_t kReadBytes = 256 * 1024;
constexpr int kStallTimeoutMs = 10000;
}  // namespace

// Writing and reading need separate threads: an echo that can't hand back its data stops reading,
// so a client that sent everything first could block for good once the buffers between them were
// full.
int stream(int argc, char** argv) {
  if (argc != 2) return fail("stream PORT MIB");
  auto port = static_cast<std::uint16_t>(std::atoi(argv[0]));
  // MIB to bytes: 3 becomes 3145728.
  const std::uint64_t total = std::strtoull(argv[1], nullptr, 10) << 20;

  int fd = connectLoopback(port);
  if (fd < 0) return fail(std::string("connect: ") + std::strerror(errno));

  const StreamPattern pattern(kStreamId);
  std::atomic<bool> sendFailed{false};
  // Plain doubles suffice, as the writer sets them before it ends and they are read only after
  // join.
  double writerCpu = 0, writerWall = 0;
  const double cpuBefore = processCpuSeconds();
  const double readerCpuBefore = threadCpuSeconds();
  const std::uint64_t start = nowNs();
  std::thread writer([&] {
    const double before = threadCpuSeconds();
    std::vector<char> out(kWriteBytes);
    for (std::uint64_t off = 0; off < total; off += kWriteBytes) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kWriteBytes, total - off));
      pattern.bytes(off, out.data(), n);
      if (!sendAll(fd, out.data(), n)) {
        sendFailed = true;
        break;
      }
    }
    ::shutdown(fd, SHUT_WR);
    // Has to be read inside the writer, because threadCpuSeconds covers only the calling thread.
    writerCpu = threadCpuSeconds() - before;
    writerWall = static_cast<double>(nowNs() - start) / 1e9;
  });

  std::vector<char> in(kReadBytes), expect(kReadBytes);
  std::uint64_t received = 0;
  bool mismatch = false, stalled = false, ended = false;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // Each wait gets the full time-out, so only a silence of 10 s, not a long run, counts as a
    // stall; a poll error ends the loop the same way.
    if (::poll(&p, 1, kStallTimeoutMs) <= 0) {
      stalled = true;
      break;
    }
    ssize_t n = ::recv(fd, in.data(), in.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Only an orderly end of stream sets this; a reset leaves it false and the run unverified.
      ended = n == 0;
      break;
    }
    auto size = static_cast<std::size_t>(n);
    // Checked before comparing, which keeps received at or below total.
    if (received + size > total) {
      mismatch = true;  // more than was sent
      break;
    }
    // recv may return any number of bytes, so received can fall in the middle of an 8-byte pattern
    // word; bytes() accepts such offsets.
    pattern.bytes(received, expect.data(), size);
    if (std::memcmp(in.data(), expect.data(), size) != 0) {
      mismatch = true;
      break;
    }
    received += size;
  }
  // Taken before the join, so waiting for the writer doesn't lengthen the measured time.
  const std::uint64_t end = nowNs();
  const double readerCpu = threadCpuSeconds() - readerCpuBefore;
  if (stalled || mismatch) ::shutdown(fd, SHUT_RDWR);  // unblocks the writer
  writer.join();
  // Read after the join, so it takes in all of the writer's CPU time as well as this thread's.
  const double cpu = processCpuSeconds() - cpuBefore;
  ::close(fd);

  double seconds = static_cast<double>(end - start) / 1e9;
  // Each thread's CPU time over its own wall time: 1.8 s of CPU in 2.0 s gives 0.9, and a value
  // near 1 means that thread was the limit. The writer stops earlier than the reader, hence its
  // separate wall time.
  double busiest = std::max(readerCpu / seconds, writerWall > 0 ? writerCpu / writerWall : 0.0);
  // The length has to be compared too, since an echo that closes early can deliver a correct but
  // short stream with an orderly end.
  bool ok = ended && !mismatch && !sendFailed && received == total;
  std::printf("bytes=%llu seconds=%.3f mb_per_s=%.1f verified=%s threads=2 client_cpu_s=%.4f client_wall_s=%.4f "
              "client_busiest_thread=%.3f\n",
              static_cast<unsigned long long>(received), seconds, static_cast<double>(received) / seconds / 1e6,
              ok ? "yes" : "no", cpu, seconds, busiest);
  return ok ? 0 : 1;
}

}  // namespace load
