#pragma once
// Small helpers the load modes share: loopback sockets, clocks and /proc figures.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace load {

/// A blocking TCP connection to 127.0.0.1:port with Nagle off, or -1 (errno set).
int connectLoopback(std::uint16_t port);
/// Sends every byte; false when the peer is gone.
bool sendAll(int fd, const char* data, std::size_t size);
/// Receives exactly size bytes, each wait bounded by timeoutMs; false on end, failure or time-out.
bool receiveExact(int fd, char* data, std::size_t size, int timeoutMs);
/// Monotonic nanoseconds.
std::uint64_t nowNs();
/// Resident set of a process in KiB (VmRSS), or -1.
long residentKiB(pid_t pid);
/// The resident part of the process's brk heap (glibc's main arena); 0 for one without it.
long heapKiB(pid_t pid);
/// The process's resident pages that no other process maps (smaps_rollup's private ones), or -1.
long privateKiB(pid_t pid);
/// Lifts the soft descriptor limit to the hard one; returns the new soft limit.
long raiseDescriptorLimit();
/// Prints "error: <what>" on standard error and returns 1, for `return fail(...)`.
int fail(const std::string& what);

}  // namespace load
