// Start-up: runs the command and measures the time until every given port accepts a
// connection, then ends the process it started with SIGTERM and waits for it.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Modes.h"
#include "Net.h"

namespace load {

namespace {
constexpr std::uint64_t kGiveUpNs = 10000000000ull;
constexpr unsigned kPollUs = 50;
}  // namespace

int startup(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], "--") != 0) return fail("startup PORT[,PORT...] -- COMMAND [ARGS...]");
  std::vector<std::uint16_t> ports;
  std::stringstream list(argv[0]);
  for (std::string p; std::getline(list, p, ',');) ports.push_back(static_cast<std::uint16_t>(std::stoi(p)));

  // Taken before the fork, so the result covers process creation and exec as well as the command's
  // own start.
  const std::uint64_t start = nowNs();
  pid_t child = fork();
  if (child < 0) return fail(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    // The command's output goes to /dev/null, so it cannot mix with the result line on standard
    // output.
    int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[2], argv + 2);
    // Reached only when execvp fails; _exit ends the child without flushing stdio buffers copied
    // from the parent.
    _exit(127);
  }
  std::vector<bool> up(ports.size(), false);
  std::size_t remaining = ports.size();
  while (remaining > 0 && nowNs() - start < kGiveUpNs) {
    for (std::size_t i = 0; i < ports.size(); ++i) {
      // A port that has accepted once is not tried again, so the measured time ends with the last
      // port to come up.
      if (up[i]) continue;
      int fd = connectLoopback(ports[i]);
      if (fd >= 0) {
        ::close(fd);
        up[i] = true;
        --remaining;
      }
    }
    if (remaining > 0) usleep(kPollUs);
  }
  // Taken before the SIGTERM, so the time the command needs to shut down is left out.
  const std::uint64_t end = nowNs();
  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  if (remaining > 0) return fail("ports not listening after 10 s");
  std::printf("startup_ms=%.3f\n", static_cast<double>(end - start) / 1e6);
  return 0;
}

}  // namespace load
