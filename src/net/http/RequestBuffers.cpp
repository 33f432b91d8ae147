#include "net/http/RequestBuffers.h"

namespace net {

namespace {

// A buffer that an unusually large request made bigger than this is let go, not kept.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;

thread_local RequestBuffers spare;

void keepIfSmall(std::string& buffer, std::string& keeper) {
  if (buffer.capacity() <= kKeptBufferBytes) buffer.swap(keeper);
}

}  // namespace

void takeSpareBuffers(RequestBuffers& buffers) {
  buffers.in.swap(spare.in);
  buffers.out.swap(spare.out);
  buffers.logLine.swap(spare.logLine);
  buffers.head.headers.swap(spare.head.headers);
  buffers.out.clear();
}

void leaveSpareBuffers(RequestBuffers& buffers) {
  keepIfSmall(buffers.in, spare.in);
  keepIfSmall(buffers.out, spare.out);
  keepIfSmall(buffers.logLine, spare.logLine);
  buffers.head.headers.swap(spare.head.headers);  // small: at most about a hundred views
}

}  // namespace net
