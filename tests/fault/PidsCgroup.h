#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace fault {

/// A cgroup of the pids controller, which caps the tasks (threads) of its members: a child of
/// the test's own cgroup under cgroup v1, or under cgroup v2 a child of the nearest cgroup
/// above the test's whose children have pids.max (the root, the controller enabled there if
/// need be, as no other cgroup with members may enable it). Members go back to the test's
/// cgroup and the group is removed on destruction. error() says why none was made.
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
      else makeUnder(home_);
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
    if (at == root && !hasWord(read(root + "/cgroup.subtree_control"), "pids") &&
        !write(root + "/cgroup.subtree_control", "+pids")) {
      const int code = errno;
      error_ = "cannot enable pids in " + root + "/cgroup.subtree_control: " + std::strerror(code);
      if (code == EROFS) controller_ = false;  // as above
      return;
    }
    makeUnder(at);
  }
  ~PidsCgroup() {
    if (!created_) return;
    std::ifstream members(path_ + "/cgroup.procs");
    std::string pid;
    while (members >> pid) write(home_ + "/cgroup.procs", pid);
    ::rmdir(path_.c_str());
  }
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;

  bool created() const { return created_; }
  /// The machine has the controller (v1 or v2) mounted writable, whether or not this process
  /// may use it.
  bool controllerPresent() const { return controller_; }
  const std::string& error() const { return error_; }
  /// Moves a process with all its threads into the group.
  bool add(pid_t pid) { return write(path_ + "/cgroup.procs", std::to_string(pid)); }
  bool limitTasks(long max) { return write(path_ + "/pids.max", std::to_string(max)); }

 private:
  void makeUnder(const std::string& parent) {
    path_ = (parent.back() == '/' ? parent : parent + "/") + "echo-fault-" + std::to_string(::getpid());
    created_ = ::mkdir(path_.c_str(), 0755) == 0;
    if (created_) return;
    const int code = errno;
    error_ = "cannot make " + path_ + ": " + std::strerror(code);
    // Mounted read-only, as a container shows its machine's cgroups: nobody here may use them.
    if (code == EROFS) controller_ = false;
  }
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
  static bool hasWord(const std::string& text, const std::string& word) {
    std::istringstream words(text);
    std::string w;
    while (words >> w)
      if (w == word) return true;
    return false;
  }
  static std::string read(const std::string& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool write(const std::string& file, const std::string& text) {
    std::ofstream out(file);
    out << text << std::flush;
    return static_cast<bool>(out);
  }

  std::string home_;  ///< the test's own cgroup
  std::string path_;
  bool controller_ = false;
  bool created_ = false;
  std::string error_;
};

}  // namespace fault
