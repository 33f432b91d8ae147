// netns_run COMMAND [ARGS...]: runs the command in a network namespace of its own with only
// loopback up, so tests on the program's fixed ports meet neither each other nor anything
// else on the machine. Without the right to make one it says so and runs the command as is.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

/// A new namespace starts with lo down; no test address answers until it is up.
bool bringLoopbackUp() {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: netns_run COMMAND [ARGS...]\n");
    return 2;
  }
  if (::unshare(CLONE_NEWNET) == 0) {
    if (!bringLoopbackUp()) {
      std::fprintf(stderr, "netns_run: cannot bring up lo: %s\n", std::strerror(errno));
      return 125;
    }
  } else {
    std::fprintf(stderr, "netns_run: no network namespace of our own (%s); running on the host's network\n",
                 std::strerror(errno));
  }
  ::execvp(argv[1], argv + 1);
  std::fprintf(stderr, "netns_run: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
