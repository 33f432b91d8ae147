#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fault {

/// The real echo-server executable in a child process of the test, ended by its pid when the
/// object goes. Its standard output and error go to memory files the test can read; it
/// inherits no other descriptor.
class ServerProcess {
 public:
  struct Options {
    rlim_t openFiles = 0;    ///< RLIMIT_NOFILE for the server; 0 keeps the test's own
    bool keepLog = true;     ///< false sends the access log (standard error) to /dev/null
    std::vector<std::string> environment;  ///< "NAME=value" entries added to the test's own
    bool closedStandardStreams = false;     ///< starts it with descriptors 0, 1 and 2 closed
    int console = -1;  ///< takes standard output and error both (a pipe the test reads or not)
  };

  explicit ServerProcess(Options options) : out_(memoryFile("server-out")), err_(memoryFile("server-err")) {
    int errTarget = options.keepLog ? err_ : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::vector<char*> environment;
    for (char** e = environ; *e; ++e) environment.push_back(*e);
    for (std::string& e : options.environment) environment.push_back(e.data());
    environment.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec: the test process has threads.
      if (options.openFiles != 0) {
        rlimit limit{options.openFiles, options.openFiles};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
      }
      if (options.closedStandardStreams) {
        for (int fd = 0; fd <= 2; ++fd) ::close(fd);
      } else if (options.console >= 0) {
        ::dup2(options.console, STDOUT_FILENO);
        ::dup2(options.console, STDERR_FILENO);
      } else {
        ::dup2(out_, STDOUT_FILENO);
        ::dup2(errTarget, STDERR_FILENO);
      }
      // Descriptors the test run inherited stay out of the server, so the descriptor
      // counts and limits the tests check are the server's own.
      ::close_range(3, ~0U, 0);
      char* argv[] = {const_cast<char*>(ECHO_SERVER_PATH), nullptr};
      ::execve(ECHO_SERVER_PATH, argv, environment.data());
      ::_exit(127);
    }
    if (errTarget != err_) ::close(errTarget);
    if (pid_ < 0) throw std::runtime_error("fork failed");
  }
  ServerProcess() : ServerProcess(Options{}) {}

  ~ServerProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }

  /// True while the process runs; once it has ended, says how in status().
  bool alive() {
    if (exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    exited_ = true;
    status_ = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                  : "exited with " + std::to_string(WEXITSTATUS(status));
    return false;
  }
  const std::string& status() const { return status_; }

  /// Waits until both services listen, or the process ends, or timeoutMs pass.
  bool waitUntilListening(int timeoutMs = 60000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end && alive()) {
      if (listening(5000) && listening(5001)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string out() const { return contents(out_); }
  std::string err() const { return contents(err_); }

  /// Waits until standard output holds text, or timeoutMs pass.
  bool waitForOutput(const std::string& text, int timeoutMs) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
      if (out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

  /// User plus system CPU time, in clock ticks.
  long cpuTicks() const {
    std::string stat = read("/proc/" + std::to_string(pid_) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
    long user = 0, system = 0;
    fields >> user >> system;
    return user + system;
  }
  long threads() const { return statusField("Threads:"); }
  long residentKiB() const { return statusField("VmRSS:"); }
  long openFiles() const {
    long n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd");
         it != std::filesystem::directory_iterator(); ++it)
      ++n;
    return n;
  }

  /// A short account for a failed assertion.
  std::string describe() {
    auto tail = [](std::string text) { return text.size() > 4000 ? "..." + text.substr(text.size() - 4000) : text; };
    std::string state = alive() ? "server running, " + std::to_string(openFiles()) + " descriptors" : "server " + status_;
    return state + "\n--- its standard output:\n" + tail(out()) +
           "--- its standard error:\n" + tail(err());
  }

 private:
  static int memoryFile(const char* name) {
    int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error("memfd_create failed");
    return fd;
  }
  static std::string contents(int fd) {
    std::string text;
    char buffer[65536];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(fd, buffer, sizeof buffer, at)) > 0; at += n) text.append(buffer, n);
    return text;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  long statusField(const std::string& name) const {
    std::istringstream lines(read("/proc/" + std::to_string(pid_) + "/status"));
    std::string line;
    while (std::getline(lines, line))
      if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + name.size());
    return -1;
  }
  /// A listening socket on the port in this thread's network namespace.
  static bool listening(int port) {
    std::istringstream lines(read("/proc/thread-self/net/tcp"));
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    std::string line, slot, local, remote, state;
    std::getline(lines, line);  // column names
    while (lines >> slot >> local >> remote >> state) {
      if (local.size() > 5 && local.substr(local.size() - 5) == wanted && state == "0A") return true;  // LISTEN
      std::getline(lines, line);
    }
    return false;
  }

  int out_;
  int err_;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string status_;
};

}  // namespace fault
