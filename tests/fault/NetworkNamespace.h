#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace fault {

/// Moves the calling thread into a new network namespace with only loopback up, and back on
/// destruction. Threads and processes it starts meanwhile stay in the new one, so the
/// program's fixed ports meet nothing else on the machine.
class NetworkNamespace {
 public:
  NetworkNamespace() : original_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    if (original_ < 0) {
      error_ = std::string("cannot open own namespace: ") + std::strerror(errno);
    } else if (::unshare(CLONE_NEWNET) != 0) {
      error_ = std::string("no network namespace of our own: ") + std::strerror(errno);
    } else if (!bringLoopbackUp()) {
      error_ = std::string("cannot bring up lo: ") + std::strerror(errno);
      ::setns(original_, CLONE_NEWNET);
    } else {
      entered_ = true;
    }
  }
  ~NetworkNamespace() {
    if (entered_) ::setns(original_, CLONE_NEWNET);
    if (original_ >= 0) ::close(original_);
  }
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  bool entered() const { return entered_; }
  const std::string& error() const { return error_; }

 private:
  static bool bringLoopbackUp() {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
    if (up) {
      request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
      up = ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
    }
    int saved = errno;
    ::close(s);
    errno = saved;
    return up;
  }

  int original_;
  bool entered_ = false;
  std::string error_;
};

}  // namespace fault
