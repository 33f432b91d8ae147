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
long sendPiecesNow(socket_t s, const std::string_view* pieces, std::size_t count);
/// True for the error receiveNow and sendPiecesNow give instead of waiting.
bool isWouldBlock(int code);
/// Bits of waitReady's result.
constexpr int kSocketReady = 1;    ///< s can receive (or send), or has failed
constexpr int kListenerReady = 2;  ///< a connection waits to be accepted on listener
/// Waits until s can receive (with forSend: send), or listener (unless kInvalidSocket) has a
/// connection waiting, or timeoutMs pass (negative: no limit). Returns the ready bits, 0 when
/// the time passed, or -1.
int waitReady(socket_t s, bool forSend, socket_t listener, int timeoutMs);
/// Small sends leave at once instead of waiting to be coalesced with later ones.
int setNoDelay(socket_t s);
int shutdownSend(socket_t s);
/// For a service whose client speaks first: accept hands over a connection only once its first
/// bytes have come, or after about `seconds` if none come. Where the system has no such
/// option, connections are handed over as before.
int deferAccept(socket_t s, int seconds);
/// Wakes a thread blocked in accept on s; that accept then fails. True when the OS can do
/// that only by closing s: the caller must then not close it again.
bool shutdownListener(socket_t s);

/// Starts a detached thread with a small stack; false when the OS refuses one.
bool startThread(std::function<void()> body);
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
/// waits while the console takes nothing. One caller at a time: the console writer's thread.
void writeConsole(ConsoleStream stream, std::string_view utf8);
/// The console's ordinary line end.
extern const char* const kLineEnd;

/// A command-line argument (as main received it) in UTF-8: Windows passes them in the ANSI
/// code page.
std::string argumentText(const char* argument);

}  // namespace net::platform
