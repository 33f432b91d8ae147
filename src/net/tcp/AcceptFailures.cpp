/*
 * Sorts accept errors by retry kind and keeps repeats off the console.
 */
#include "net/tcp/AcceptFailures.h"

#include "net/console/Console.h"
#include "net/os/NetError.h"

namespace net {

platform::AcceptRetry AcceptFailures::failed(int code) {
  const platform::AcceptRetry retry = platform::acceptRetry(code);
  if (retry == platform::AcceptRetry::Never) return retry;
  // Codes 5, 5, 7, 5 in a row print three lines.
  if (code != last_) Console::line(NetError("accept", code).what());
  last_ = code;
  return retry;
}

}  // namespace net
