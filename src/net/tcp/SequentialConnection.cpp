#include "net/tcp/SequentialConnection.h"

#include <algorithm>

#include "net/os/NetError.h"

namespace net {

namespace {
int millisecondsUntil(std::chrono::steady_clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::max<long long>(left, 0));
}
}  // namespace

SequentialConnection::SequentialConnection(Socket& socket, platform::socket_t listener, const Peer& peer)
    : socket_(socket), listener_(listener), peer_(peer) {}

std::size_t SequentialConnection::receive(char* data, std::size_t size) {
  if (!givenUp_.empty()) throw GivenUp(givenUp_);
  // Bytes that have come are taken at once; the wait costs a call only when there are none.
  while (true) {
    long n = platform::receiveNow(socket_.native(), data, size);
    if (n >= 0) {
      if (n > 0) moved();
      return static_cast<std::size_t>(n);
    }
    int code = platform::lastError();
    if (!platform::isWouldBlock(code)) throw NetError("recv", code);
    wait(false);
  }
}

void SequentialConnection::sendAll(std::string_view data) { sendAll(&data, 1); }

void SequentialConnection::sendAll(const std::string_view* pieces, std::size_t count) {
  if (!givenUp_.empty()) throw GivenUp(givenUp_);
  std::string_view rest;  // the unsent end of a piece that went in part
  while (count > 0 || !rest.empty()) {
    long n = rest.empty() ? platform::sendPiecesNow(socket_.native(), pieces, count)
                          : platform::sendPiecesNow(socket_.native(), &rest, 1);
    if (n < 0) {
      int code = platform::lastError();
      if (!platform::isWouldBlock(code)) throw NetError("send", code);
      wait(true);
      continue;
    }
    moved();
    auto sent = static_cast<std::size_t>(n);
    if (!rest.empty()) {
      rest.remove_prefix(sent);
      continue;
    }
    for (; count > 0 && sent >= pieces->size(); ++pieces, --count) sent -= pieces->size();
    if (sent > 0) {
      rest = pieces->substr(sent);
      ++pieces;
      --count;
    }
  }
}

void SequentialConnection::moved() {
  if (othersWait_) lastMoved_ = Clock::now();
}

void SequentialConnection::wait(bool forSend) {
  while (true) {
    if (!othersWait_) {
      // Idle as long as the peer likes, until another client comes.
      int ready = platform::waitReady(socket_.native(), forSend, listener_, -1);
      if (ready < 0) throw NetError("poll");
      if (ready & platform::kListenerReady) {
        othersWait_ = true;
        lastMoved_ = Clock::now();
        finishBy_ = lastMoved_ + std::chrono::milliseconds(kFinishMs);
      }
      if (ready & platform::kSocketReady) return;
      continue;
    }
    auto silentBy = lastMoved_ + std::chrono::milliseconds(kSilenceMs);
    if (Clock::now() >= finishBy_)
      giveUp(std::string(forSend ? "its response not taken" : "its request not complete") + " " +
             std::to_string(kFinishMs / 1000) + " s after another client came");
    if (Clock::now() >= silentBy)
      giveUp(std::string(forSend ? "took nothing" : "sent nothing") + " for " + std::to_string(kSilenceMs / 1000) +
             " s while another client waited");
    int ready = platform::waitReady(socket_.native(), forSend, platform::kInvalidSocket,
                                    millisecondsUntil(std::min(silentBy, finishBy_)));
    if (ready < 0) throw NetError("poll");
    if (ready & platform::kSocketReady) return;
  }
}

void SequentialConnection::giveUp(const std::string& why) {
  givenUp_ = "gave up " + peer_.address + ":" + std::to_string(peer_.port) + ", " + why;
  throw GivenUp(givenUp_);
}

void SequentialConnection::drainAfterResponse() {
  if (!givenUp_.empty()) return;  // closed at once
  // Errors end it quietly: the response has gone, and the close follows either way.
  if (platform::shutdownSend(socket_.native()) != 0) return;
  auto end = Clock::now() + std::chrono::milliseconds(kDrainMs);
  char dropped[16 * 1024];
  std::size_t total = 0;
  while (total < kDrainBytes) {
    long n = platform::receiveNow(socket_.native(), dropped, sizeof dropped);
    if (n == 0) return;
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (!platform::isWouldBlock(platform::lastError())) return;
    if (platform::waitReady(socket_.native(), false, platform::kInvalidSocket, millisecondsUntil(end)) <= 0) return;
  }
}

}  // namespace net
