#pragma once
// Every difference between operating systems lives behind this header: one file per system
// (PlatformPosix.cpp, PlatformWindows.cpp) and what reads the same on both (Platform.cpp),
// one small free function per OS call, reporting failures as error numbers.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "net/os/ThreadBody.h"

namespace net::platform {

#ifdef _WIN32
using socket_t = std::uintptr_t;
#else
using socket_t = int;
#endif
extern const socket_t kInvalidSocket;

/// Once per process, before any other call: sockets ready, no signal on a broken pipe.
void initialize();

/// The error number of the last failed call on this thread.
int lastError();
/// The operating system's message for an error number; empty when it has none.
std::string errorMessage(int code);
/// What a failed accept asks of the accept loop.
enum class AcceptRetry {
  AtOnce,      ///< the failure took one connection with it; the next may be fine
  AfterPause,  ///< descriptors, buffers or memory ran short: give them time to come back
  Never,       ///< the listening socket itself is unusable
};
AcceptRetry acceptRetry(int code);

socket_t openStreamSocket();
void closeSocket(socket_t s);
/// Before bind: a port that another socket holds, on any address, makes the bind fail.
/// On Linux a restart also binds at once over connections left in TIME_WAIT.
int setListenerOptions(socket_t s);
/// Returns 0 or -1 (see lastError); the address is dotted IPv4.
int bindIPv4(socket_t s, const std::string& address, std::uint16_t port);
int listenOn(socket_t s, int backlog);
int localPort(socket_t s, std::uint16_t& port);
/// A connected socket, or kInvalidSocket. peer gets the client's dotted address.
socket_t acceptConnection(socket_t s, std::string& peerAddress, std::uint16_t& peerPort);
/// Bytes received (0 at end of stream) or -1.
long receive(socket_t s, char* data, std::size_t size);
/// Up to count (at most 16) receives of at most size bytes each, into data, data + size, ... in
/// turn: waits for the first only, then takes what has already arrived. lengths[i] gets receive
/// i's byte count (0: end of stream). Returns the number of receives made (at least 1), or -1.
/// Where the OS has no such call, one receive into the first slot does.
long receiveBatch(socket_t s, char* data, std::size_t size, std::size_t count, std::size_t* lengths);
/// Bytes sent or -1; never raises a signal for a closed peer.
long send(socket_t s, const char* data, std::size_t size);
/// Sends the bytes of up to 16 pieces in order with one call (gathered); bytes sent, which
/// may stop short of the total, or -1. Never raises a signal for a closed peer.
long sendPieces(socket_t s, const std::string_view* pieces, std::size_t count);
/// As receive, but fails at once with a would-block error when nothing has arrived.
long receiveNow(socket_t s, char* data, std::size_t size);
/// As sendPieces, but takes only what fits at once; fails with a would-block error when nothing does.
/// endFollows: the caller ends its sending (shutdown or close) right after the last of these
/// bytes; where the system can, their last part is held back to leave with the end, in one
/// packet instead of two.
long sendPiecesNow(socket_t s, const std::string_view* pieces, std::size_t count, bool endFollows = false);
/// True for the error receiveNow and sendPiecesNow give instead of waiting.
bool isWouldBlock(int code);
/// As receiveNow, but looks without taking: 1 when bytes wait, 0 when the peer has ended its
/// sending before any, -1 with a would-block error when nothing has come, -1 on failure.
long peekNow(socket_t s);
/// Waits until s can receive (with forSend: send), or timeoutMs pass (negative: no limit).
/// Returns 1 when it can, 0 when the time passed, or -1.
int waitReady(socket_t s, bool forSend, int timeoutMs);
/// One socket of a waitAny: what to wait for, and whether it came.
struct Waited {
  socket_t socket;
  bool forSend;     ///< send rather than receive (for a listener: a connection to accept)
  bool ready;       ///< set by waitAny: it can, or has failed (the next call reports it)
};
/// At most this many sockets wait together: select on Windows takes 64.
constexpr std::size_t kMaxWaited = 48;
/// Waits until one of the sockets is ready, or timeoutMs pass (negative: no limit); marks each
/// that is. Returns how many are, 0 when the time passed, or -1.
int waitAny(Waited* sockets, std::size_t count, int timeoutMs);
/// Bounds each blocking receive on s to timeoutMs (at least 1): one that waits longer fails
/// with a would-block error. False where the system cannot keep such a bound (Windows, where a
/// receive that timed out leaves its connection unusable) or the call failed.
bool boundReceive(socket_t s, int timeoutMs);
/// Small sends leave at once instead of waiting to be coalesced with later ones.
int setNoDelay(socket_t s);
int shutdownSend(socket_t s);
/// TCP keep-alive: after idleSeconds without a byte either way, a probe every intervalSeconds;
/// once probes have gone unanswered for probes × intervalSeconds, the connection fails
/// (receives and sends report a time-out). On Linux, sent bytes unacknowledged for the same
/// total fail it too, where probes wait. Windows sends a fixed 10 probes: the interval is
/// scaled there so the total stays the same. Set on a listening socket, for the connections it
/// accepts; where they do not take it from the listener, keepAliveAccepted gives it to each.
int setKeepAlive(socket_t listener, int idleSeconds, int intervalSeconds, int probes);
/// Gives an accepted connection its listener's keep-alive where the system does not (Windows);
/// nothing to do, and no call made, where it does (Linux).
void keepAliveAccepted(socket_t s, int idleSeconds, int intervalSeconds, int probes);
/// Wakes a thread blocked in accept on s; that accept then fails. True when the OS can do
/// that only by closing s: the caller must then not close it again.
bool shutdownListener(socket_t s);

/// When the process is asked to end (Linux: SIGTERM, SIGINT or SIGHUP, each unless it was
/// ignored or blocked when the program started; Windows: Ctrl+C, Ctrl+Break, its console
/// window closed, log-off or shut-down), runs beforeEnd on a thread of its own, then lets the
/// request end the process as it would have without it, with the same exit status. Call once,
/// before any other thread is started (on Linux they inherit the signals blocked).
void onEndRequest(std::function<void()> beforeEnd);

/// Starts a thread with a small stack, which lets its resources go when it ends; false when
/// the OS refuses one (lastError says why), and body is then left with the caller.
bool startThread(ThreadBody&& body);
void setThreadName(const char* name);
void sleepMilliseconds(unsigned ms);
/// Waits on cv until notified or timeout has passed (or spuriously), as cv.wait_for would,
/// also after 2038 on a 32-bit build.
void waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout);

/// Seconds since 1970 by the system clock, also after 2038 on a 32-bit build.
std::int64_t unixTime();
/// The calendar time of a moment, in UTC and in the local time zone.
void utcTime(std::int64_t unixSeconds, std::tm& out);
void localTime(std::int64_t unixSeconds, std::tm& out);

enum class ConsoleStream { Out, Err };
/// Writes the bytes (UTF-8) to the console stream with one call where it can, unbuffered;
/// waits while the console takes nothing. One caller at a time per stream: its writer thread.
void writeConsole(ConsoleStream stream, std::string_view utf8);
/// True when standard output and error reach one file, pipe or console: a stall of one is a
/// stall of both.
bool consoleStreamsShared();
/// The console's ordinary line end.
extern const char* const kLineEnd;

/// A command-line argument (as main received it) in UTF-8: Windows passes them in the ANSI
/// code page.
std::string argumentText(const char* argument);

}  // namespace net::platform
