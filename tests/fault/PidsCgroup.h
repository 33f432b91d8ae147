#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace fault {

/// A cgroup of the pids controller, which caps the tasks (threads) of its members: a child of
/// the test's own cgroup under cgroup v1, or under cgroup v2 a child of the nearest cgroup
/// above the test's whose children have pids.max (the root, the controller enabled there if
/// need be, as no other cgroup with members may enable it). error() says why none was made.
///
/// The group goes, and the controller is disabled again in the root if it was enabled for
/// these groups, however the test ends: a watcher process, made before anything is changed,
/// waits for the end of a pipe that only the test holds open. When the test ends without the
/// destructor (a signal, SIGKILL included) it kills what is left in the group (the test's own
/// children, such as the program under test), removes the group and restores the setting.
/// On destruction the members go back to the test's cgroup first and the watcher does the rest.
class PidsCgroup {
 public:
  PidsCgroup() {
    std::ifstream own("/proc/self/cgroup");
    std::string line, v2;
    while (std::getline(own, line)) {
      if (auto at = line.find(":pids:"); at != std::string::npos) home_ = "/sys/fs/cgroup/pids" + line.substr(at + 6);
      if (line.rfind("0::", 0) == 0) v2 = line.substr(3);
    }
    if (!home_.empty()) {
      controller_ = ::access("/sys/fs/cgroup/pids", F_OK) == 0;
      if (!controller_) error_ = "the v1 pids hierarchy is not mounted at /sys/fs/cgroup/pids";
      else make(home_, false);
      return;
    }
    const std::string root = cgroup2Mount();
    if (root.empty() || v2.empty()) {
      error_ = "no pids controller: no v1 pids hierarchy and no cgroup2 mount";
      return;
    }
    controller_ = hasWord(read(root + "/cgroup.controllers"), "pids");
    if (!controller_) {
      error_ = "no pids controller: " + root + "/cgroup.controllers has no pids";
      return;
    }
    home_ = root + (v2 == "/" ? "" : v2);
    std::string at = home_;
    while (at != root && !hasWord(read(at + "/cgroup.subtree_control"), "pids")) at.erase(at.rfind('/'));
    if (at != root) {
      make(at, false);
      return;
    }
    // Another test that ends now may disable the controller between our look and our mkdir:
    // then the group has no pids.max, and we start again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const bool enabled = hasWord(read(root + "/cgroup.subtree_control"), "pids");
      // Enabled for a group of another test still here: the last of them disables it.
      if (!make(root, !enabled || markedGroupIn(root))) return;
      if (!enabled && !write(root + "/cgroup.subtree_control", "+pids")) {
        const int code = errno;
        error_ = "cannot enable pids in " + root + "/cgroup.subtree_control: " + std::strerror(code);
        if (code == EROFS) controller_ = false;  // as in make()
        end();
        return;
      }
      if (::access((path_ + "/pids.max").c_str(), F_OK) == 0) return;
      end();
    }
    error_ = "pids in " + root + "/cgroup.subtree_control kept being disabled by another test";
  }
  ~PidsCgroup() { end(); }
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;

  bool created() const { return created_; }
  /// The machine has the controller (v1 or v2) mounted writable, whether or not this process
  /// may use it.
  bool controllerPresent() const { return controller_; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }
  /// Moves a process with all its threads into the group.
  bool add(pid_t pid) { return write(path_ + "/cgroup.procs", std::to_string(pid)); }
  bool limitTasks(long max) { return write(path_ + "/pids.max", std::to_string(max)); }

  /// Where cgroup v2 is mounted, or "".
  static std::string cgroup2Mount() {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
      std::istringstream fields(line);
      std::string field, point;
      for (int i = 0; i < 5; ++i) fields >> point;  // id, parent, device, root, mount point
      while (fields >> field && field != "-") {
      }
      if (fields >> field && field == "cgroup2") return point;
    }
    return "";
  }

 private:
  /// Names a group in parent, starts its watcher and makes it. marked: the controller in the
  /// parent's subtree_control was enabled for these groups, so the last one leaving disables
  /// it. False with error() set when no group was made.
  bool make(const std::string& parent, bool marked) {
    parent_ = parent.back() == '/' ? parent.substr(0, parent.size() - 1) : parent;
    name_ = kPrefix + std::to_string(::getpid()) + (marked ? kMark : "");
    path_ = parent_ + "/" + name_;
    procs_ = path_ + "/cgroup.procs";
    settings_ = marked ? parent_ + "/cgroup.subtree_control" : "";
    if (!watch()) return false;
    created_ = ::mkdir(path_.c_str(), 0755) == 0;
    if (created_) return true;
    const int code = errno;
    error_ = "cannot make " + path_ + ": " + std::strerror(code);
    // Mounted read-only, as a container shows its machine's cgroups: nobody here may use them.
    if (code == EROFS) controller_ = false;
    end();
    return false;
  }

  /// Starts the watcher; false with error() set when it cannot.
  bool watch() {
    int toWatcher[2], fromWatcher[2];
    if (::pipe2(toWatcher, O_CLOEXEC) != 0) return failed("pipe2", errno);
    if (::pipe2(fromWatcher, O_CLOEXEC) != 0) {
      const int code = errno;
      ::close(toWatcher[0]);
      ::close(toWatcher[1]);
      return failed("pipe2", code);
    }
    const pid_t middle = ::fork();
    if (middle == 0) {
      // Only async-signal-safe calls from here on: the test process may have threads. The
      // watcher is the child of a child that exits at once, so a kill of the test's process
      // tree (ctest's timeout) does not reach it, and a session of its own keeps it from the
      // Ctrl+C sent to the test's process group.
      if (::fork() != 0) ::_exit(0);
      ::setsid();
      keepOnly(toWatcher[0], fromWatcher[1]);
      char byte = 'w';
      if (::write(fromWatcher[1], &byte, 1) != 1) ::_exit(1);
      for (ssize_t n; (n = ::read(toWatcher[0], &byte, 1)) != 0 && (n > 0 || errno == EINTR);) {
      }
      cleanUp();
      ::_exit(0);
    }
    const int code = errno;
    ::close(toWatcher[0]);
    ::close(fromWatcher[1]);
    if (middle > 0) {
      int status;
      while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
      }
    }
    // The watcher says it is there; an end of the pipe instead is a fork that failed.
    char byte;
    ssize_t n = 0;
    while (middle > 0 && (n = ::read(fromWatcher[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) {
      ::close(toWatcher[1]);
      ::close(fromWatcher[0]);
      return failed("fork of the cgroup's watcher", middle < 0 ? code : EAGAIN);
    }
    toWatcher_ = toWatcher[1];
    fromWatcher_ = fromWatcher[0];
    return true;
  }

  /// Members back to the test's cgroup, then the watcher removes the group and restores the
  /// setting; returns once it has (its end of the pipe closes as it exits).
  void end() {
    if (toWatcher_ < 0) return;
    if (created_) {
      std::ifstream members(procs_);
      std::string pid;
      while (members >> pid) write(home_ + "/cgroup.procs", pid);
    }
    ::close(toWatcher_);
    toWatcher_ = -1;
    // A bound that the watcher's own (10 s for the members to go) stays well within.
    pollfd done{fromWatcher_, POLLIN, 0};
    char byte;
    for (int waited = 0; waited < 600; ++waited) {
      const int ready = ::poll(&done, 1, 100);
      if (ready < 0 && errno != EINTR) break;
      if (ready > 0 && ::read(fromWatcher_, &byte, 1) <= 0) break;
    }
    ::close(fromWatcher_);
    fromWatcher_ = -1;
    created_ = false;
  }

  // The watcher's work, in async-signal-safe calls only, on the strings made before the fork.

  void cleanUp() const {
    // rmdir needs the group empty: what is left in it is killed, and waited for.
    for (int round = 0; round < 1000; ++round) {
      char members[4096];
      if (!readFile(procs_.c_str(), members, sizeof members)) break;  // no group
      bool any = false;
      for (char* at = members; *at != '\0';) {
        char* end;
        const long pid = std::strtol(at, &end, 10);
        if (end == at) break;
        if (pid > 0) {
          ::kill(static_cast<pid_t>(pid), SIGKILL);
          any = true;
        }
        at = end;
      }
      // A killed member not yet reaped still keeps the group busy.
      if (!any && (::rmdir(path_.c_str()) == 0 || errno == ENOENT)) break;
      const timespec pause{0, 10 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
    if (!settings_.empty() && !othersNeedPids()) writeFile(settings_.c_str(), "-pids");
  }

  /// Another child of the parent needs the controller: a group of another test, a child
  /// with a limit, or one that passes the controller on to its own children.
  bool othersNeedPids() const {
    const int dir = ::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return true;
    char entries[8192];
    long size;
    bool need = false;
    while (!need && (size = ::getdents64(dir, entries, sizeof entries)) > 0) {
      for (long at = 0; !need && at < size;) {
        const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (entry->d_type != DT_DIR || name[0] == '.' || std::strcmp(name, name_.c_str()) == 0) continue;
        if (std::strncmp(name, kPrefix, std::strlen(kPrefix)) == 0) {
          need = true;
          continue;
        }
        char file[4096], text[4096];
        if (join(file, sizeof file, name, "/pids.max") && readFile(file, text, sizeof text) &&
            std::strcmp(text, "max\n") != 0)
          need = true;
        if (join(file, sizeof file, name, "/cgroup.subtree_control") && readFile(file, text, sizeof text) &&
            hasWord(text, "pids"))
          need = true;
      }
    }
    ::close(dir);
    return need;
  }

  /// The parent's path, '/', name and tail in file; false when it does not fit.
  bool join(char* file, std::size_t size, const char* name, const char* tail) const {
    const std::size_t a = parent_.size(), b = std::strlen(name), c = std::strlen(tail);
    if (a + 1 + b + c + 1 > size) return false;
    std::memcpy(file, parent_.data(), a);
    file[a] = '/';
    std::memcpy(file + a + 1, name, b);
    std::memcpy(file + a + 1 + b, tail, c + 1);
    return true;
  }

  static void keepOnly(int a, int b) {
    const unsigned low = static_cast<unsigned>(a < b ? a : b), high = static_cast<unsigned>(a < b ? b : a);
    if (low > 0) ::close_range(0, low - 1, 0);
    if (high > low + 1) ::close_range(low + 1, high - 1, 0);
    ::close_range(high + 1, ~0U, 0);
  }
  static bool readFile(const char* file, char* text, std::size_t size) {
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t got = 0;
    for (ssize_t n; got + 1 < size && (n = ::read(fd, text + got, size - 1 - got)) != 0;) {
      if (n > 0) got += static_cast<std::size_t>(n);
      else if (errno != EINTR) break;
    }
    text[got] = '\0';
    ::close(fd);
    return true;
  }
  static bool writeFile(const char* file, const char* text) {
    const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool whole = ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
    ::close(fd);
    return whole;
  }
  static bool hasWord(const char* text, const char* word) {
    const std::size_t n = std::strlen(word);
    for (const char* at = text; (at = std::strstr(at, word)) != nullptr; at += n) {
      const bool starts = at == text || std::strchr(" \t\n", at[-1]) != nullptr;
      if (starts && std::strchr(" \t\n", at[n]) != nullptr) return true;  // at[n] may be the end
    }
    return false;
  }

  // The test's own side.

  bool failed(const char* what, int code) {
    error_ = std::string(what) + ": " + std::strerror(code);
    return false;
  }
  static bool markedGroupIn(const std::string& parent) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(parent, ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(kPrefix, 0) == 0 && name.size() > std::strlen(kMark) &&
          name.compare(name.size() - std::strlen(kMark), std::string::npos, kMark) == 0)
        return true;
    }
    return false;
  }
  static bool hasWord(const std::string& text, const std::string& word) { return hasWord(text.c_str(), word.c_str()); }
  static std::string read(const std::string& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool write(const std::string& file, const std::string& text) {
    std::ofstream out(file);
    out << text << std::flush;
    return static_cast<bool>(out);
  }

  static constexpr const char* kPrefix = "echo-fault-";
  /// Ends the name of a group for which the controller was enabled in its parent.
  static constexpr const char* kMark = ".pids-added";

  std::string home_;  ///< the test's own cgroup
  std::string parent_, name_, path_, procs_;
  std::string settings_;  ///< the subtree_control to disable pids in at the end, or ""
  bool controller_ = false;
  bool created_ = false;
  std::string error_;
  int toWatcher_ = -1;    ///< its end closes when the test ends, in whatever way
  int fromWatcher_ = -1;  ///< ends when the watcher has done its work
};

}  // namespace fault
