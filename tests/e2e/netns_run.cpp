// netns_run [--or-skip] COMMAND [ARGS...]: runs the command in a network namespace of its own
// with only loopback up, so tests on the program's fixed ports meet neither each other nor
// anything else on the machine. A normal user gets it inside a user namespace of its own.
// Without the right to make one it says so and runs the command as is; with --or-skip it runs
// nothing and exits with 77, which ctest counts as a skip, so a test never takes the
// machine's own ports.

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/LoopbackInterface.h"
#include "support/UserNamespace.h"

using testing_support::bringLoopbackUp;
using testing_support::UserNamespace;

namespace {
constexpr int kSkipped = 77;
}

int main(int argc, char** argv) {
  const bool orSkip = argc > 1 && std::string(argv[1]) == "--or-skip";
  char** command = argv + (orSkip ? 2 : 1);
  if (!*command) {
    std::fprintf(stderr, "usage: netns_run [--or-skip] COMMAND [ARGS...]\n");
    return 2;
  }
  std::string missing;
  if (!UserNamespace::enterUnlessRoot()) missing = UserNamespace::reason();
  else if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) != 0) missing = std::strerror(errno);
  if (!missing.empty()) {
    std::fprintf(stderr, "netns_run: no network namespace of our own (%s); %s\n", missing.c_str(),
                 orSkip ? "skipped, the program's ports would be the machine's" : "running on the host's network");
    if (orSkip) return kSkipped;
  } else if (!bringLoopbackUp()) {
    std::fprintf(stderr, "netns_run: cannot bring up lo: %s\n", std::strerror(errno));
    return 125;
  }
  ::execvp(command[0], command);
  std::fprintf(stderr, "netns_run: %s: %s\n", command[0], std::strerror(errno));
  return 127;
}
