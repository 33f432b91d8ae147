// CPU figures of the client, and the `cpu` mode: runs another load tool (wrk, ab) and prints
// the user and system time it and its children used, and how long it ran.

#include "Cpu.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "Modes.h"
#include "Net.h"

namespace load {

namespace {
double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }
double cpuOf(int who) {
  rusage r{};
  getrusage(who, &r);
  return seconds(r.ru_utime) + seconds(r.ru_stime);
}

constexpr unsigned kSampleUs = 10000;

/// A thread's stat line, or nothing where the thread ended meanwhile: its file then fails to
/// open, or to read (ESRCH), which a stream would throw for.
std::string readStat(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char line[1024];  // one read: the line is far shorter
  const ssize_t n = read(fd, line, sizeof line);
  ::close(fd);
  return n > 0 ? std::string(line, static_cast<std::size_t>(n)) : std::string();
}

/// Records utime + stime, in clock ticks, of every thread of a process.
void sampleThreads(pid_t pid, std::map<long, long>& ticks) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(dir.c_str());
  if (!tasks) return;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    const std::string stat = readStat(dir + "/" + e->d_name + "/stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // From the state (field 3 of the line) on: utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::atol(field.c_str());
      if (i == 15) stime = std::atol(field.c_str());
    }
    long& seen = ticks[std::atol(e->d_name)];
    seen = std::max(seen, utime + stime);
  }
  closedir(tasks);
}
}  // namespace

std::size_t affinityCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

double threadCpuSeconds() { return cpuOf(RUSAGE_THREAD); }
double processCpuSeconds() { return cpuOf(RUSAGE_SELF); }

int cpu(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[0], "--") != 0) return fail("cpu -- COMMAND [ARGS...]");
  std::fflush(stdout);
  const std::uint64_t start = nowNs();
  pid_t child = fork();
  if (child < 0) return fail(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "error: %s: %s\n", argv[1], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  rusage r{};
  // Each thread's time is read while it runs (a thread's own figures go with it), every
  // 10 ms: the busiest thread shows whether the tool itself was the limit.
  std::map<long, long> ticks;
  while (true) {
    pid_t done = wait4(child, &status, WNOHANG, &r);
    if (done == child || (done < 0 && errno != EINTR)) break;
    sampleThreads(child, ticks);
    usleep(kSampleUs);
  }
  const double wall = static_cast<double>(nowNs() - start) / 1e9;
  long most = 0;
  for (const auto& t : ticks) most = std::max(most, t.second);
  const double busiest = static_cast<double>(most) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall;
  // wait4 gives the child's own time and that of every descendant it waited for.
  std::printf("\nclient_user_s=%.4f client_sys_s=%.4f client_wall_s=%.4f client_threads=%zu client_busiest_thread=%.3f\n",
              seconds(r.ru_utime), seconds(r.ru_stime), wall, ticks.size(), busiest);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace load
