#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace testing_support {

/// Lets a process that is not root make network namespaces: it moves into a user namespace
/// of its own (keeping its uid and gid, so programs it starts run as that user, not as a
/// root they would treat differently) together with a network namespace of its own. The
/// kernel allows this only while the process has one thread: call it first thing in main.
class UserNamespace {
 public:
  /// Enters one unless the process is root; false, with reason() set, when that fails.
  static bool enterUnlessRoot() {
    if (::geteuid() == 0) return true;
    const std::string uid = std::to_string(::geteuid()), gid = std::to_string(::getegid());
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return fail("not root, and no user namespace");
    // A process may map only its own ids, and its gid only once setgroups is denied.
    if (!write("/proc/self/uid_map", uid + " " + uid + " 1")) return fail("uid_map");
    if (!write("/proc/self/setgroups", "deny")) return fail("setgroups");
    if (!write("/proc/self/gid_map", gid + " " + gid + " 1")) return fail("gid_map");
    return true;
  }
  /// Why the process has no user namespace to make network namespaces in; empty if it has.
  static std::string& reason() {
    static std::string text;
    return text;
  }

 private:
  static bool fail(const std::string& what) {
    reason() = what + ": " + std::strerror(errno);
    return false;
  }
  static bool write(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int saved = errno;
    ::close(fd);
    errno = saved;
    return whole;
  }
};

}  // namespace testing_support
