#pragma once

#include "net/os/Platform.h"

namespace testing_support {

/// Makes the system's sockets usable, once per process: Winsock must be started before the
/// first socket call, as the program's main does.
inline void useSockets() {
  static const bool ready = (net::platform::initialize(), true);
  (void)ready;
}

}  // namespace testing_support
