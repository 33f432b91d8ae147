// netns_run COMMAND [ARGS...]: runs the command in a network namespace of its own with only
// loopback up, so tests on the program's fixed ports meet neither each other nor anything
// else on the machine. A normal user gets it inside a user namespace of its own. Without the
// right to make one it says so and runs the command as is.

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/LoopbackInterface.h"
#include "support/UserNamespace.h"

using testing_support::bringLoopbackUp;
using testing_support::UserNamespace;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: netns_run COMMAND [ARGS...]\n");
    return 2;
  }
  if (!UserNamespace::enterUnlessRoot()) {
    std::fprintf(stderr, "netns_run: no network namespace of our own (%s); running on the host's network\n",
                 UserNamespace::reason().c_str());
  } else if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "netns_run: no network namespace of our own (%s); running on the host's network\n",
                 std::strerror(errno));
  } else if (!bringLoopbackUp()) {
    std::fprintf(stderr, "netns_run: cannot bring up lo: %s\n", std::strerror(errno));
    return 125;
  }
  ::execvp(argv[1], argv + 1);
  std::fprintf(stderr, "netns_run: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
