#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/Eventually.h"
#include "support/TcpTable.h"

namespace testing_support {

constexpr std::uint16_t kHttpPort = 5000;
constexpr std::uint16_t kTcpPort = 5001;

/// The real echo-server program in a child process of the test, in a session of its own,
/// killed by its pid when the object goes (or at kill()), and by the kernel when the test
/// ends first. It inherits no descriptor of the test's but its console; what it wrote stays
/// readable after it ended.
class ServerProcess {
 public:
  /// Where the program's standard output and error go.
  enum class Console {
    MemoryFiles,  ///< a memory file each, read whole at any time
    Pipes,        ///< a pipe each, read as it comes
    Terminal,     ///< both on one pseudo-terminal, as in a console window; read as out()
    Descriptor,   ///< both on options.consoleDescriptor, which the test reads (or not)
  };
  struct Options {
    std::string command;  ///< bash command that starts the program; empty: the built one
    Console console = Console::MemoryFiles;
    int consoleDescriptor = -1;  ///< for Console::Descriptor
    int errorDescriptor = -1;    ///< for Console::Descriptor: standard error's own, unless -1
    bool keepLog = true;         ///< false sends standard error (the access log) to /dev/null
    bool closedStandardStreams = false;  ///< starts it with descriptors 0, 1 and 2 closed
    rlim_t openFiles = 0;                ///< RLIMIT_NOFILE for it; 0 keeps the test's own
    std::vector<std::string> environment;  ///< "NAME=value", replacing the test's own NAME
    std::vector<std::string> arguments;    ///< passed to the program after its name
    std::vector<int> ignoredSignals;       ///< ignored from its start, as nohup leaves SIGHUP
  };

  /// The program under test as the environment names it: ECHO_SERVER_CMD, a bash command
  /// (for example "wine /path/echo-server.exe", paths quoted with printf %q); empty for the
  /// Linux build.
  static std::string commandFromEnvironment() {
    const char* command = std::getenv("ECHO_SERVER_CMD");
    return command ? command : "";
  }

  explicit ServerProcess(Options options) : options_(std::move(options)) {
    std::vector<std::string> args;
    if (options_.command.empty()) {
      args = {ECHO_SERVER_PATH};
      args.insert(args.end(), options_.arguments.begin(), options_.arguments.end());
    } else {
      std::string command = "exec " + options_.command;
      for (const std::string& a : options_.arguments) command += " " + shellQuoted(a);
      args = {"/bin/bash", "-c", command};
    }
    std::vector<std::string> env = environmentWith(options_.environment);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    for (std::string& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    Descriptor input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    Descriptor out, err;  // the child's ends
    switch (options_.console) {
      case Console::MemoryFiles:
        out_ = Descriptor(memoryFile("server-out"));
        err_ = Descriptor(memoryFile("server-err"));
        out = duplicate(out_.get());
        err = options_.keepLog ? duplicate(err_.get()) : Descriptor(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        break;
      case Console::Pipes:
        openPipe(out_, out);
        openPipe(err_, err);
        break;
      case Console::Terminal:
        input = openTerminal();
        out = duplicate(input.get());
        err = duplicate(input.get());
        break;
      case Console::Descriptor:
        out = duplicate(options_.consoleDescriptor);
        err = duplicate(options_.errorDescriptor < 0 ? options_.consoleDescriptor : options_.errorDescriptor);
        break;
    }
    const bool terminal = options_.console == Console::Terminal;
    const rlim_t openFiles = options_.openFiles;
    const bool closed = options_.closedStandardStreams;
    const std::vector<int>& ignored = options_.ignoredSignals;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec: the test process has threads.
      ::setsid();  // the program meets no terminal but the one it is given
      // Out of the test's process group, Ctrl+C does not reach it: it goes when the test goes
      // (this thread, which made it, lives as long as the test).
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(126);
      if (terminal) ::ioctl(input.get(), TIOCSCTTY, 0);
      // The stop signals as a shell at a terminal leaves them, whatever the test run was
      // started with (a script's background job ignores SIGINT).
      for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, SIG_DFL);
      for (int signal : ignored) ::signal(signal, SIG_IGN);
      if (openFiles != 0) {
        rlimit limit{openFiles, openFiles};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
      }
      if (closed) {
        for (int fd = 0; fd <= 2; ++fd) ::close(fd);
      } else {
        ::dup2(input.get(), STDIN_FILENO);
        ::dup2(out.get(), STDOUT_FILENO);
        ::dup2(err.get(), STDERR_FILENO);
      }
      // Descriptors the test run inherited stay out of the program, so the descriptor counts
      // and limits the tests check are its own.
      ::close_range(3, ~0U, 0);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ServerProcess() : ServerProcess(Options{}) {}

  ~ServerProcess() { kill(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }

  /// Kills the program by its pid and reaps it; what it wrote stays readable.
  void kill() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      recordExit(status);
    }
    collect();
  }

  /// True while the process runs; once it has ended (and is reaped, so its pid is never
  /// killed after it may be reused), status() says how.
  bool alive() {
    if (exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    recordExit(status);
    return false;
  }
  const std::string& status() const { return status_; }

  /// Both services listen, in the calling thread's network namespace, which must be one the
  /// test made: on the machine's own network any listener on the ports would pass for the program.
  static bool listening() {
    if (!startingNetworkNamespace().empty() && networkNamespace() == startingNetworkNamespace())
      throw std::logic_error("no network namespace of the test's own: the ports 5000 and 5001 are the machine's");
    return hasSocketIn(kHttpPort, kListen) && hasSocketIn(kTcpPort, kListen);
  }
  /// Waits until both services listen; false when the process ended or the time passed first.
  bool waitUntilListening(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return eventually([this] { return listening() || !alive(); }, timeout) && listening();
  }

  /// What the program wrote to standard output (with a terminal: to the terminal) so far.
  const std::string& out() {
    collect();
    return outText_;
  }
  /// What it wrote to standard error so far; empty when that is not kept apart.
  const std::string& err() {
    collect();
    return errText_;
  }
  /// Waits until standard output holds text.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    return eventually([&] { return out().find(text) != std::string::npos; }, timeout);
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
  /// The largest virtual and resident sizes the process has had.
  long peakVirtualKiB() const { return statusField("VmPeak:"); }
  long peakResidentKiB() const { return statusField("VmHWM:"); }
  long openFiles() const {
    long n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd");
         it != std::filesystem::directory_iterator(); ++it)
      ++n;
    return n;
  }

  /// A short account for a failed assertion.
  std::string describe() {
    auto tail = [](const std::string& text) {
      return text.size() > 4000 ? "..." + text.substr(text.size() - 4000) : text;
    };
    std::string state = alive() ? "server running, " + std::to_string(openFiles()) + " descriptors" : "server " + status_;
    return state + "\n--- its standard output:\n" + tail(out()) + "--- its standard error:\n" + tail(err());
  }

 private:
  /// A descriptor that closes itself.
  class Descriptor {
   public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
      return *this;
    }
    ~Descriptor() {
      if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

   private:
    int fd_ = -1;
  };

  static std::string networkNamespace() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/thread-self/ns/net", error).string();
  }
  /// The network namespace the test program started in, read before any test made its own.
  static const std::string& startingNetworkNamespace() { return startingNetwork_; }
  static inline const std::string startingNetwork_ = networkNamespace();

  static std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
  }

  static std::vector<std::string> environmentWith(const std::vector<std::string>& added) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      bool replaced = false;
      for (const std::string& a : added) replaced = replaced || std::strncmp(*e, a.c_str(), a.find('=') + 1) == 0;
      if (!replaced) env.emplace_back(*e);
    }
    env.insert(env.end(), added.begin(), added.end());
    return env;
  }

  /// A copy that no other child of the test inherits.
  static Descriptor duplicate(int fd) { return Descriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }
  static int memoryFile(const char* name) {
    int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
    return fd;
  }
  static void openPipe(Descriptor& readEnd, Descriptor& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    readEnd = Descriptor(fds[0]);
    writeEnd = Descriptor(fds[1]);
  }

  /// Opens a pseudo-terminal: out_ reads what the program writes to the terminal returned. In
  /// raw mode the line discipline passes bytes unchanged, so the test sees what was written.
  Descriptor openTerminal() {
    auto fail = [](const char* call) { throw std::runtime_error(std::string(call) + ": " + std::strerror(errno)); };
    out_ = Descriptor(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (out_.get() < 0) fail("posix_openpt");
    if (::grantpt(out_.get()) != 0 || ::unlockpt(out_.get()) != 0) fail("grantpt");
    char name[64];
    if (::ptsname_r(out_.get(), name, sizeof name) != 0) fail("ptsname_r");
    Descriptor terminal(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (terminal.get() < 0) fail(name);
    termios mode{};
    if (::tcgetattr(terminal.get(), &mode) != 0) fail("tcgetattr");
    ::cfmakeraw(&mode);
    if (::tcsetattr(terminal.get(), TCSANOW, &mode) != 0) fail("tcsetattr");
    return terminal;
  }

  /// Brings outText_ and errText_ up to what the program has written.
  void collect() {
    if (options_.console == Console::MemoryFiles) {
      outText_ = contents(out_.get());
      errText_ = contents(err_.get());
    } else {
      takeWaiting(out_.get(), outText_);
      takeWaiting(err_.get(), errText_);
    }
  }
  static std::string contents(int fd) {
    std::string text;
    char buffer[65536];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(fd, buffer, sizeof buffer, at)) > 0; at += n)
      text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }
  /// Appends what a pipe or terminal holds now, without waiting.
  static void takeWaiting(int fd, std::string& text) {
    if (fd < 0) return;
    char buffer[65536];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP))) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return;  // the end, or a terminal whose other side is gone
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }

  void recordExit(int status) {
    exited_ = true;
    status_ = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                  : "exited with " + std::to_string(WEXITSTATUS(status));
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

  Options options_;
  Descriptor out_;  ///< the test's end of standard output (or of the terminal)
  Descriptor err_;
  std::string outText_;
  std::string errText_;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string status_;
};

}  // namespace testing_support
