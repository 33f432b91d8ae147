#include "net/tcp/SequentialTurns.h"

#include <algorithm>
#include <chrono>

#include "net/console/Console.h"
#include "net/os/NetError.h"

namespace net {

SequentialTurns::SequentialTurns(platform::socket_t listener, Acceptor accept, Pause pause)
    : listener_(listener), accept_(std::move(accept)), pause_(std::move(pause)) {
  held_.reserve(kMaxHeld + 1);  // once: holding connections then takes no heap
}

bool SequentialTurns::next() {
  if (takeClient()) return true;
  if (broken_ != 0) throw NetError("accept", broken_);  // once the clients held were served
  if (!held_.empty()) {
    waitWith(platform::kInvalidSocket, false, -1);
    return takeClient();
  }
  if (listenerWatched()) {
    served_ = accept(servedPeer_);  // nobody else waits: the accept itself may wait
    return served_.valid();
  }
  // Resting with nothing else to wait for: the rest is slept out.
  pause_(static_cast<unsigned>(millisecondsUntil(*restUntil_)));
  restUntil_.reset();
  return false;
}

void SequentialTurns::endTurn() { served_.close(); }

void SequentialTurns::stepAside() { hold(std::move(served_), std::move(servedPeer_), true); }

bool SequentialTurns::waitWith(platform::socket_t s, bool forSend, int timeoutMs) {
  platform::Waited waited[platform::kMaxWaited];
  std::size_t count = 0;
  const bool own = s != platform::kInvalidSocket;
  if (own) waited[count++] = {s, forSend, false};
  const bool listening = listenerWatched();
  if (listening) waited[count++] = {listener_, false, false};
  const std::size_t firstHeld = count;
  for (const Held& h : held_)
    if (!h.spoke) waited[count++] = {h.socket.native(), false, false};
  if (restUntil_) {
    // Rounded up, so that the listener is watched again when the wait ends.
    const int rest = millisecondsUntil(*restUntil_) + 1;
    timeoutMs = timeoutMs < 0 ? rest : std::min(timeoutMs, rest);
  }
  if (platform::waitAny(waited, count, timeoutMs) < 0) throw NetError("poll");

  // The silent ones that stirred have spoken or gone; in the order held, as waited.
  std::size_t i = firstHeld;
  for (auto h = held_.begin(); h != held_.end();) {
    if (h->spoke) {
      ++h;
      continue;
    }
    if (waited[i++].ready) {
      const long peeked = platform::peekNow(h->socket.native());
      if (peeked > 0) {
        h->spoke = true;
        ++clients_;
      } else if (peeked == 0 || !platform::isWouldBlock(platform::lastError())) {
        h = held_.erase(h);
        continue;
      }
    }
    ++h;
  }
  // The same wait may have made the last silent one a client: then there is no room.
  if (listening && waited[own ? 1 : 0].ready && roomForOne()) {
    Peer peer;
    Socket connection = accept(peer);
    if (connection.valid()) add(std::move(connection), std::move(peer));
  }
  return own && waited[0].ready;
}

Socket SequentialTurns::accept(Peer& peer) {
  Socket connection(accept_(listener_, peer.address, peer.port));
  if (connection.valid()) {
    failures_.succeeded();
    return connection;
  }
  const int code = platform::lastError();
  switch (failures_.failed(code)) {
    case platform::AcceptRetry::AtOnce: break;
    case platform::AcceptRetry::AfterPause:
      restUntil_ = Clock::now() + std::chrono::milliseconds(AcceptFailures::kPauseMs);
      break;
    case platform::AcceptRetry::Never: broken_ = code; break;
  }
  return connection;
}

bool SequentialTurns::listenerWatched() {
  if (restUntil_ && Clock::now() >= *restUntil_) restUntil_.reset();
  return broken_ == 0 && !restUntil_ && roomForOne();
}

bool SequentialTurns::takeClient() {
  auto first = std::find_if(held_.begin(), held_.end(), [](const Held& h) { return h.spoke; });
  if (first == held_.end()) return false;
  served_ = std::move(first->socket);
  servedPeer_ = std::move(first->peer);
  held_.erase(first);
  --clients_;
  return true;
}

void SequentialTurns::hold(Socket connection, Peer peer, bool oldest) {
  const long peeked = platform::peekNow(connection.native());
  if (peeked == 0 || (peeked < 0 && !platform::isWouldBlock(platform::lastError()))) return;  // gone without a word
  const bool spoke = peeked > 0;
  if (held_.size() >= kMaxHeld) {
    if (oldest && !spoke) {
      reportGivenUp(peer);  // the oldest silent one is this one
      return;
    }
    dropOldestSilent();
  }
  held_.insert(oldest ? held_.begin() : held_.end(), {std::move(connection), std::move(peer), spoke});
  if (spoke) ++clients_;
}

void SequentialTurns::dropOldestSilent() {
  auto oldest = std::find_if(held_.begin(), held_.end(), [](const Held& h) { return !h.spoke; });
  if (oldest == held_.end()) return;
  reportGivenUp(oldest->peer);
  held_.erase(oldest);
}

void SequentialTurns::reportGivenUp(const Peer& peer) {
  Console::line("gave up " + peer.address + ":" + std::to_string(peer.port) + ", sent nothing while " +
                std::to_string(kMaxHeld) + " connections waited");
}

}  // namespace net
