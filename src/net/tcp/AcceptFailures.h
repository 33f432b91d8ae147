#pragma once

#include "net/os/Platform.h"

namespace net {

/// What an accept loop makes of its failed accepts: each run of the same failure is reported
/// once, on the console, and the loop is told whether to retry at once, after kPauseMs, or
/// never. A connection taken ends the run.
class AcceptFailures {
 public:
  /// How long descriptors, buffers or memory that ran short are given to come back.
  static constexpr unsigned kPauseMs = 100;

  void succeeded() { last_ = 0; }
  /// Reports code unless the last accept failed with it too; a failure of the listening
  /// socket itself (Never) is left to the caller, who ends the loop with it.
  platform::AcceptRetry failed(int code);

 private:
  int last_ = 0;  // the code of the run under way; 0 after a success
};

}  // namespace net
