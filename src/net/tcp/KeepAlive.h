#pragma once

namespace net {

/// TCP keep-alive timings for an accepted connection: a peer that vanished without a word (a
/// NAT entry that timed out, a laptop that slept, a cable pulled) is given up idleSeconds +
/// probes × intervalSeconds after its last byte, 2 minutes by default (on Linux also one that
/// vanished with bytes on their way to it, that long after they went unacknowledged, and one
/// whose receive window stayed shut that long); a peer that is there answers the probes,
/// however long it stays silent.
struct KeepAlive {
  int idleSeconds = 60;
  int intervalSeconds = 10;
  int probes = 6;
};

}  // namespace net
