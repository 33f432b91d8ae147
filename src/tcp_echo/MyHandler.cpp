#include "tcp_echo/MyHandler.h"

#include <exception>
#include <memory>
#include <string_view>

#include "net/console/Console.h"

void MyHandler::setup() {
  net::Console::line("new connect");
  // An echo answers as soon as it can; waiting to coalesce would only add delay.
  stream_.setNoDelay();
}

void MyHandler::handle() {
  char chunk[kChunk];
  try {
    // Ends when the peer ends its sending; a failed receive or send ends it too.
    while (std::size_t got = stream_.receive(chunk, sizeof chunk)) {
      stream_.sendAll({chunk, got});
      // A full receive hints that more is waiting.
      if (got == sizeof chunk && !echoBurst()) return;
    }
  } catch (const std::exception& e) {
    net::Console::line(e.what());
  }
}

bool MyHandler::echoBurst() {
  // Held only while the burst lasts, so an idle connection keeps to the chunk on its stack.
  std::unique_ptr<char[]> buffer(new char[kBurstReceives * kChunk]);
  std::size_t lengths[kBurstReceives];
  std::string_view pieces[kBurstReceives];
  while (true) {
    std::size_t received = stream_.receiveBatch(buffer.get(), kChunk, kBurstReceives, lengths);
    std::size_t count = 0, bytes = 0;
    bool ended = false;
    for (std::size_t i = 0; i < received && !ended; ++i) {
      ended = lengths[i] == 0;
      if (!ended) {
        pieces[count++] = {buffer.get() + i * kChunk, lengths[i]};
        bytes += lengths[i];
      }
    }
    if (count > 0) stream_.sendAll(pieces, count);
    if (ended) return false;
    // Less than a full batch was waiting: the burst is over, and its buffer goes before the
    // connection waits again.
    if (bytes < kBurstReceives * kChunk) return true;
  }
}
