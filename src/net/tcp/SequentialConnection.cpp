#include "net/tcp/SequentialConnection.h"

#include <algorithm>

#include "net/os/NetError.h"
#include "net/tcp/UnsentPieces.h"

namespace net {

namespace {
/// "1 s" for whole seconds, else "250 ms".
std::string span(int ms) { return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"; }
}  // namespace

SequentialConnection::SequentialConnection(Socket& socket, SequentialTurns& turns, const Peer& peer)
    : SequentialConnection(socket, turns, peer, Limits()) {}

SequentialConnection::SequentialConnection(Socket& socket, SequentialTurns& turns, const Peer& peer,
                                           const Limits& limits)
    : socket_(socket), turns_(turns), peer_(peer), limits_(limits) {}

std::size_t SequentialConnection::receive(char* data, std::size_t size) {
  throwIfGivenUp();
  while (true) {
    long n = receiveOnce(data, size);
    if (n > 0) {
      moved();
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      if (!moved_) throw StepAside();
      return 0;
    }
    int code = platform::lastError();
    if (!platform::isWouldBlock(code)) {
      if (!moved_) throw StepAside();
      throw NetError("recv", code);
    }
    wait(false);
  }
}

long SequentialConnection::receiveOnce(char* data, std::size_t size) {
  if (moved_ || firstWaited_) return platform::receiveNow(socket_.native(), data, size);
  // The first bytes mostly come right after the connection: they are waited for a moment on
  // this socket alone, so that neither the listener nor the connections held cost a wake-up
  // meanwhile. Where the system can bound a receive, that receive is the wait: a cheaper call
  // than a wait before it. Later bytes that have come are taken at once.
  firstWaited_ = true;
  if (platform::boundReceive(socket_.native(), limits_.firstBytesMs)) return platform::receive(socket_.native(), data, size);
  if (platform::waitReady(socket_.native(), false, limits_.firstBytesMs) < 0) throw NetError("poll");
  return platform::receiveNow(socket_.native(), data, size);
}

void SequentialConnection::sendAll(std::string_view data) { sendAll(&data, 1); }

void SequentialConnection::sendAll(const std::string_view* pieces, std::size_t count) { send(pieces, count, false); }

void SequentialConnection::sendLast(const std::string_view* pieces, std::size_t count) { send(pieces, count, true); }

void SequentialConnection::send(const std::string_view* pieces, std::size_t count, bool last) {
  throwIfGivenUp();
  for (UnsentPieces unsent(pieces, count); !unsent.empty();) {
    long n = platform::sendPiecesNow(socket_.native(), unsent.pieces(), unsent.count(), last);
    if (n < 0) {
      int code = platform::lastError();
      if (!platform::isWouldBlock(code)) throw NetError("send", code);
      wait(true);
      continue;
    }
    moved();
    unsent.advance(static_cast<std::size_t>(n));
  }
}

void SequentialConnection::shutdownSend() {
  throwIfGivenUp();
  socket_.shutdownSend();
}

std::optional<std::size_t> SequentialConnection::receiveWithin(char* data, std::size_t size, int timeoutMs) {
  throwIfGivenUp();
  // Rounded up, so that the last wait does not end short of the time.
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!turns_.waitWith(socket_.native(), false, millisecondsUntil(end) + 1))
    if (Clock::now() >= end) return std::nullopt;
  return socket_.receive(data, size);
}

void SequentialConnection::moved() {
  moved_ = true;
  if (othersWait_) lastMoved_ = Clock::now();
}

void SequentialConnection::wait(bool forSend) {
  while (true) {
    if (!othersWait_) {
      // Idle as long as the peer likes, until another client comes: a connection that only
      // opens, or ends without a word, is none.
      // A client may wait already: it came, and spoke, before this connection was served.
      const bool ready = !turns_.clientWaits() && turns_.waitWith(socket_.native(), forSend, -1);
      if (turns_.clientWaits()) {
        if (!ready && !moved_) throw StepAside();
        othersWait_ = true;
        lastMoved_ = Clock::now();
        finishBy_ = lastMoved_ + std::chrono::milliseconds(limits_.finishMs);
      }
      if (ready) return;
      continue;
    }
    // Looked at before any limit is judged: bytes that came while this thread was held up
    // elsewhere are no silence. The wait may also end early, for a connection taken meanwhile.
    auto silentBy = lastMoved_ + std::chrono::milliseconds(limits_.silenceMs);
    if (turns_.waitWith(socket_.native(), forSend, millisecondsUntil(std::min(silentBy, finishBy_)))) return;
    if (Clock::now() >= finishBy_)
      giveUp(std::string(forSend ? "its response not taken" : "its request not complete") + " " +
             span(limits_.finishMs) + " after another client came");
    if (Clock::now() >= silentBy)
      giveUp(std::string(forSend ? "took nothing" : "sent nothing") + " for " + span(limits_.silenceMs) +
             " while another client waited");
  }
}

void SequentialConnection::giveUp(const std::string& why) {
  givenUp_ = "gave up " + peer_.address + ":" + std::to_string(peer_.port) + ", " + why;
  throw GivenUp(givenUp_);
}

void SequentialConnection::throwIfGivenUp() const {
  if (!givenUp_.empty()) throw GivenUp(givenUp_);
}

}  // namespace net
