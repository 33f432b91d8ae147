#include "tcp_echo/MyHandler.h"

#include <exception>

#include "net/Console.h"

void MyHandler::setup() { net::Console::line("new connect"); }

void MyHandler::handle() {
  char chunk[1024];
  try {
    // Ends when the peer ends its sending; a failed receive or send ends it too.
    while (std::size_t got = stream_.receive(chunk, sizeof chunk)) stream_.sendAll({chunk, got});
  } catch (const std::exception& e) {
    net::Console::line(e.what());
  }
}
