/*
 * Keeps accepted connections in order until they have sent something, and hands out the first that
 * has. Every wait goes through waitOnce, which watches an optional extra socket, the listener and
 * the silent connections together, then marks those that spoke and drops those that ended.
 * clients_ counts the held entries whose spoke flag is set, so flag, count and removal must change
 * together.
 */
#include "net/tcp/WaitingConnections.h"

#include <algorithm>

#include "net/console/Console.h"
#include "net/os/NetError.h"

namespace net {

namespace {
// Bits, since one wait can find both ready (3). Callers test for -1 first, because a negative
// result would have both bits set.
constexpr int kSocketBit = 1;
constexpr int kListenerBit = 2;
}  // namespace

WaitingConnections::WaitingConnections(platform::socket_t listener, Acceptor accept)
    : listener_(listener), accept_(std::move(accept)) {
  held_.reserve(kMaxHeld + 1);  // once: holding connections then takes no heap
}

void WaitingConnections::hold(Socket connection, Peer peer, bool oldest) {
  // Peeking leaves the bytes in place for whoever serves the connection later.
  const long peeked = platform::peekNow(connection.native());
  if (peeked == 0 || (peeked < 0 && !platform::isWouldBlock(platform::lastError()))) return;  // gone without a word
  const bool spoke = peeked > 0;
  if (held_.size() >= kMaxHeld) {
    if (oldest && !spoke) {
      reportGivenUp(peer);  // the oldest silent one is this one
      return;
    }
    // Removes nothing when all those held have spoken; the new one then still goes in, past
    // kMaxHeld, the first such using the spare slot reserved in the constructor.
    dropOldestSilent();
  }
  held_.insert(oldest ? held_.begin() : held_.end(), {std::move(connection), std::move(peer), spoke});
  if (spoke) ++clients_;
}

bool WaitingConnections::takeClient(Socket& socket, Peer& peer) {
  auto first = std::find_if(held_.begin(), held_.end(), [](const Held& h) { return h.spoke; });
  if (first == held_.end()) return false;
  socket = std::move(first->socket);
  peer = std::move(first->peer);
  held_.erase(first);
  --clients_;
  return true;
}

bool WaitingConnections::waitForListener() {
  acceptFailed_ = false;  // the accept loop's own accept reports what fails now
  int ready = waitOnce(platform::kInvalidSocket, false, -1);
  if (ready < 0) throw NetError("poll");
  // False when only a silent connection stirred: it may have become a client, so the caller looks
  // there before waiting again.
  return ready & kListenerBit;
}

bool WaitingConnections::waitWith(platform::socket_t s, bool forSend, int timeoutMs) {
  int ready = waitOnce(s, forSend, timeoutMs);
  if (ready < 0) throw NetError("poll");
  if (ready & kListenerBit) {
    Peer peer;
    Socket connection(accept_(listener_, peer.address, peer.port));
    if (connection.valid()) {
      add(std::move(connection), std::move(peer));
    } else {
      acceptFailed_ = true;  // not watched again before the accept loop tries it itself
    }
  }
  return ready & kSocketBit;
}

int WaitingConnections::waitOnce(platform::socket_t s, bool forSend, int timeoutMs) {
  platform::Waited waited[platform::kMaxWaited];
  std::size_t count = 0;
  const bool own = s != platform::kInvalidSocket;
  if (own) waited[count++] = {s, forSend, false};
  const bool listening = !acceptFailed_ && roomForOne();
  if (listening) waited[count++] = {listener_, false, false};
  // With s and the listener both watched this is 2, so held entries silent, spoke, silent fill
  // slots 2 and 3. The walk below must therefore advance its index on silent entries alone.
  const std::size_t firstHeld = count;
  for (const Held& h : held_)
    if (!h.spoke) waited[count++] = {h.socket.native(), false, false};
  if (platform::waitAny(waited, count, timeoutMs) < 0) return -1;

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
        // A wake-up with nothing to read yet is neither speech nor an end, so that connection
        // stays held.
        h = held_.erase(h);
        continue;
      }
    }
    ++h;
  }
  int ready = 0;
  if (own && waited[0].ready) ready |= kSocketBit;
  // The listener's slot follows s when there is one, and is the first otherwise.
  if (listening && waited[own ? 1 : 0].ready) ready |= kListenerBit;
  return ready;
}

void WaitingConnections::dropOldestSilent() {
  auto oldest = std::find_if(held_.begin(), held_.end(), [](const Held& h) { return !h.spoke; });
  if (oldest == held_.end()) return;
  reportGivenUp(oldest->peer);
  held_.erase(oldest);
}

void WaitingConnections::reportGivenUp(const Peer& peer) {
  Console::line("gave up " + peer.address + ":" + std::to_string(peer.port) + ", sent nothing while " +
                std::to_string(kMaxHeld) + " connections waited");
}

}  // namespace net
