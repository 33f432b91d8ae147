#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace fault {

/// A child of the test's own cgroup under the v1 pids controller, which caps the tasks
/// (threads) of its members. Members go back to the parent and the group is removed on
/// destruction. Not created where that controller is not mounted or not writable.
class PidsCgroup {
 public:
  PidsCgroup() {
    std::ifstream own("/proc/self/cgroup");
    std::string line;
    while (std::getline(own, line)) {
      auto at = line.find(":pids:");
      if (at == std::string::npos) continue;
      parent_ = "/sys/fs/cgroup/pids" + line.substr(at + 6);
      if (parent_.back() == '/') parent_.pop_back();
      path_ = parent_ + "/echo-fault-" + std::to_string(::getpid());
      created_ = ::mkdir(path_.c_str(), 0755) == 0;
    }
  }
  ~PidsCgroup() {
    if (!created_) return;
    std::ifstream members(path_ + "/cgroup.procs");
    std::string pid;
    while (members >> pid) write(parent_ + "/cgroup.procs", pid);
    ::rmdir(path_.c_str());
  }
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;

  bool created() const { return created_; }
  /// Moves a process with all its threads into the group.
  bool add(pid_t pid) { return write(path_ + "/cgroup.procs", std::to_string(pid)); }
  bool limitTasks(long max) { return write(path_ + "/pids.max", std::to_string(max)); }

 private:
  static bool write(const std::string& file, const std::string& text) {
    std::ofstream out(file);
    out << text << std::flush;
    return static_cast<bool>(out);
  }

  std::string parent_;
  std::string path_;
  bool created_ = false;
};

}  // namespace fault
