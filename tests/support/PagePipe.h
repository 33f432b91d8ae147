#pragma once
// A pipe for a program's console that the test reads, or fills so that the program's next
// write to it waits; and a look at whether one of the program's console writers waits so.

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace testing_support {

/// A pipe of one page, the least a pipe holds.
class PagePipe {
 public:
  static constexpr std::size_t kBytes = 4096;

  PagePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_ = fds[0];
    write_ = fds[1];
    ::fcntl(write_, F_SETPIPE_SZ, static_cast<int>(kBytes));
  }
  ~PagePipe() {
    ::close(read_);
    ::close(write_);
  }
  PagePipe(const PagePipe&) = delete;
  PagePipe& operator=(const PagePipe&) = delete;

  int writeEnd() const { return write_; }
  /// Fills it with one line, so that the next write to it waits; false when it is not one page.
  bool fill() const {
    const std::string filler = std::string(kBytes - 1, 'f') + "\n";
    return ::fcntl(write_, F_GETPIPE_SZ) == static_cast<int>(kBytes) &&
           ::write(write_, filler.data(), filler.size()) == static_cast<ssize_t>(filler.size());
  }
  /// Appends what the pipe holds to text, waiting up to timeoutMs for it; false when nothing came.
  bool readInto(std::string& text, int timeoutMs) const {
    pollfd p{read_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    char buffer[65536];
    const ssize_t n = ::read(read_, buffer, sizeof buffer);
    if (n <= 0) return false;
    text.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

/// True while the program's console writer of descriptor fd (its thread "console out" for 1,
/// "console err" for 2) waits in a write to it.
inline bool consoleWriterWaits(pid_t pid, int fd) {
  namespace fs = std::filesystem;
  const std::string thread = fd == 1 ? "console out" : "console err";
  std::error_code ignored;
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    std::string name, call;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != thread) continue;
    std::getline(std::ifstream(task.path() / "syscall"), call);
    std::istringstream fields(call);
    long number = -1;
    std::string descriptor;
    if (fields >> number >> descriptor) return number == SYS_write && std::stol(descriptor, nullptr, 16) == fd;
  }
  return false;
}

}  // namespace testing_support
