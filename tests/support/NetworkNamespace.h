#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/LoopbackInterface.h"
#include "support/UserNamespace.h"

namespace testing_support {

/// Moves the calling thread into a new network namespace with only loopback up, and back on
/// destruction. Threads and processes it starts meanwhile stay in the new one, so the
/// program's fixed ports meet nothing else on the machine. A normal user needs the user
/// namespace that NamespaceMain.cpp enters.
class NetworkNamespace {
 public:
  NetworkNamespace() : original_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    if (original_ < 0) {
      error_ = std::string("cannot open own namespace: ") + std::strerror(errno);
    } else if (::unshare(CLONE_NEWNET) != 0) {
      error_ = std::string("no network namespace of our own: ") + std::strerror(errno);
      if (!UserNamespace::reason().empty()) error_ += " (" + UserNamespace::reason() + ")";
    } else if (!bringLoopbackUp()) {
      error_ = std::string("cannot bring up lo: ") + std::strerror(errno);
      ::setns(original_, CLONE_NEWNET);
    } else {
      entered_ = true;
    }
  }
  ~NetworkNamespace() {
    if (entered_) ::setns(original_, CLONE_NEWNET);
    if (original_ >= 0) ::close(original_);
  }
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  bool entered() const { return entered_; }
  const std::string& error() const { return error_; }

 private:
  int original_;
  bool entered_ = false;
  std::string error_;
};

}  // namespace testing_support
