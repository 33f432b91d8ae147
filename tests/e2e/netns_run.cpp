// netns_run COMMAND [ARGS...]: runs the command in a network namespace of its own with only
// loopback up, so tests on the program's fixed ports meet neither each other nor anything
// else on the machine. Without the right to make one it says so and runs the command as is.

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/LoopbackInterface.h"

using testing_support::bringLoopbackUp;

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
