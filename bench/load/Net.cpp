/*
 * Blocking loopback sockets, a monotonic clock and memory figures taken from a process's /proc
 * text files, as free functions that keep no state between calls. The socket helpers loop until a
 * whole buffer has gone through and report failure by return value, while the /proc readers scan a
 * file once for the fields they need.
 */
#include "Net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <fstream>

namespace load {

int connectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may overwrite errno, and callers print the reason connect failed.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // Without MSG_NOSIGNAL a send to a closed peer would raise SIGPIPE and by default end the
    // process. A short send just moves data on for the next pass.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool receiveExact(int fd, char* data, std::size_t size, int timeoutMs) {
  while (size > 0) {
    pollfd p{fd, POLLIN, 0};
    // The time-out starts anew for each piece, so a slow peer can take longer than timeoutMs in
    // total. A poll interrupted by a signal also counts as failure here, unlike an interrupted
    // recv.
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::uint64_t nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(t.tv_nsec);
}

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = -1;
      status >> kib;
      return kib;
    }
    // Drops the rest of the line, so that the next word read is again a key.
    status.ignore(1 << 16, '\n');
  }
  return -1;
}

// A mapping's header line decides whether the Rss line below it counts: "Rss: 132 kB" adds 132
// under [heap] and nothing elsewhere. A file that can't be opened also gives 0.
long heapKiB(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  bool inHeap = false;
  long kib = 0;
  while (std::getline(maps, line)) {
    // A mapping's first line starts with its address range, its fields with a capital.
    if (!line.empty() && !std::isupper(static_cast<unsigned char>(line[0])))
      inHeap = line.size() >= 6 && line.compare(line.size() - 6, 6, "[heap]") == 0;
    else if (inHeap && line.compare(0, 4, "Rss:") == 0)
      kib += std::atol(line.c_str() + 4);
  }
  return kib;
}

long privateKiB(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long kib = -1;
  while (rollup >> key) {
    if (key == "Private_Clean:" || key == "Private_Dirty:") {
      long part = 0;
      rollup >> part;
      // The -1 gives way to a sum at the first private field found, so a process with 0 private
      // KiB differs from one that could not be read.
      kib = (kib < 0 ? 0 : kib) + part;
    }
    rollup.ignore(1 << 16, '\n');
  }
  return kib;
}

long raiseDescriptorLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return -1;
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
  // Read back rather than assumed, so the result is the limit in force even if setrlimit failed.
  getrlimit(RLIMIT_NOFILE, &r);
  return static_cast<long>(r.rlim_cur);
}

int fail(const std::string& what) {
  std::fprintf(stderr, "error: %s\n", what.c_str());
  return 1;
}

}  // namespace load
