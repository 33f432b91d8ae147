// netns_run [--or-skip] COMMAND [ARGS...]: runs the command in namespaces of its own, and
// passes its exit status (or the signal that ended it) through.
// - A network namespace with only loopback up, so tests on the program's fixed ports meet
//   neither each other nor anything else on the machine.
// - A PID namespace whose first process is a small init that dies with netns_run (a
//   parent-death signal, so a SIGKILL of netns_run too): when it dies the kernel kills every
//   process in the namespace, so nothing the command started outlives the test.
// - A mount namespace with a private tmpfs on /tmp (and TMPDIR=/tmp), so the command's
//   temporary files go with the namespace however the test ends.
// A normal user gets them inside a user namespace of its own. Without the right to make a
// network namespace it says so and runs the command as is; with --or-skip it runs nothing and
// exits with 77, which ctest counts as a skip, so a test never takes the machine's own ports.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/LoopbackInterface.h"
#include "support/UserNamespace.h"

using testing_support::bringLoopbackUp;
using testing_support::UserNamespace;

namespace {
constexpr int kSkipped = 77;

[[noreturn]] void runAsIs(char** command) {
  ::execvp(command[0], command);
  std::fprintf(stderr, "netns_run: %s: %s\n", command[0], std::strerror(errno));
  std::_Exit(127);
}

/// Makes /tmp a tmpfs of this mount namespace alone, and /proc show this PID namespace where
/// the system lets it: where parts of the host's /proc are hidden under other mounts (a
/// container's), a normal user may mount none, and the host's one serves (the command's
/// /proc/self is right either way; only other processes show under their outer pids).
bool privateTmpAndProc() {
  // Without this a shared root would carry the mounts below back to the host's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) return false;
  (void)::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  return ::setenv("TMPDIR", "/tmp", 1) == 0;
}

/// The init of the PID namespace: starts the command, reaps every orphan the namespace gets,
/// and when the command ends writes its wait status to statusFd and exits, which ends the
/// rest of the namespace.
[[noreturn]] void init(char** command, int statusFd) {
  pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "netns_run: fork: %s\n", std::strerror(errno));
    std::_Exit(125);
  }
  if (child == 0) {
    ::close(statusFd);
    runAsIs(command);
  }
  for (;;) {
    int status = 0;
    pid_t ended = ::wait(&status);
    if (ended < 0 && errno == EINTR) continue;
    if (ended == child || ended < 0) {
      if (ended == child) (void)!::write(statusFd, &status, sizeof status);
      std::_Exit(ended == child ? 0 : 125);
    }
  }
}

/// Ends this process as the command ended: the same exit status, or killed by the same signal.
[[noreturn]] void endAs(int status) {
  if (WIFSIGNALED(status)) {
    int signal = WTERMSIG(status);
    ::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), signal);
    std::_Exit(128 + signal);  // a signal that does not end a process
  }
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
}

}  // namespace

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
    runAsIs(command);
  }
  if (!bringLoopbackUp()) {
    std::fprintf(stderr, "netns_run: cannot bring up lo: %s\n", std::strerror(errno));
    return 125;
  }
  if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) {
    std::fprintf(stderr,
                 "netns_run: no PID and mount namespace of our own (%s); what the command starts may outlive it\n",
                 std::strerror(errno));
    runAsIs(command);
  }

  // statusPipe carries the command's wait status from the init; the init sees alivePipe hang up
  // if this process died before its parent-death signal was set.
  int statusPipe[2], alivePipe[2];
  if (::pipe2(statusPipe, O_CLOEXEC) != 0 || ::pipe2(alivePipe, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "netns_run: pipe: %s\n", std::strerror(errno));
    return 125;
  }
  pid_t first = ::fork();
  if (first < 0) {
    std::fprintf(stderr, "netns_run: fork: %s\n", std::strerror(errno));
    return 125;
  }
  if (first == 0) {
    ::close(statusPipe[0]);
    ::close(alivePipe[1]);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) std::_Exit(125);
    pollfd parent{alivePipe[0], POLLIN, 0};
    if (::poll(&parent, 1, 0) != 0) std::_Exit(125);  // hung up: netns_run is gone
    ::close(alivePipe[0]);
    if (!privateTmpAndProc()) {
      std::fprintf(stderr, "netns_run: no private /tmp: %s\n", std::strerror(errno));
      std::_Exit(125);
    }
    init(command, statusPipe[1]);
  }
  ::close(statusPipe[1]);
  ::close(alivePipe[0]);
  int initStatus = 0;
  while (::waitpid(first, &initStatus, 0) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "netns_run: waitpid: %s\n", std::strerror(errno));
      return 125;
    }
  }
  int status = 0;
  ssize_t got;
  do got = ::read(statusPipe[0], &status, sizeof status);
  while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof status)) endAs(status);
  // The init ended before the command did: it failed to set up, or was killed.
  if (WIFEXITED(initStatus) && WEXITSTATUS(initStatus) == 0) return 125;
  endAs(initStatus);
}
