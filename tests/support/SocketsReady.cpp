// Any unit test may open sockets, in any order: Winsock is started before the tests run, as
// the program's main starts it before it serves.

#include "support/Sockets.h"

namespace {
const bool kSocketsReady = (testing_support::useSockets(), true);
}  // namespace
