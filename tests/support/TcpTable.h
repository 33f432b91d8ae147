#pragma once

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace testing_support {

// States in /proc/net/tcp.
constexpr int kTimeWait = 0x06;
constexpr int kListen = 0x0A;

/// One IPv4 TCP socket of the calling thread's network namespace.
struct TcpSocket {
  std::uint16_t localPort = 0;
  std::uint16_t remotePort = 0;
  int state = 0;
  unsigned long unread = 0;  ///< bytes in its receive queue
  std::string inode;
  unsigned long unacknowledged = 0;  ///< bytes sent that the peer has not acknowledged
};

/// Every IPv4 TCP socket in the calling thread's network namespace, as the kernel lists them.
inline std::vector<TcpSocket> tcpSockets() {
  auto portOf = [](const std::string& address) {
    return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
  };
  std::vector<TcpSocket> sockets;
  std::ifstream table("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(table, line);  // column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode))
      continue;
    sockets.push_back({portOf(local), portOf(remote), std::stoi(state, nullptr, 16),
                       std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16), inode,
                       std::stoul(queues.substr(0, queues.find(':')), nullptr, 16)});
  }
  return sockets;
}

/// True when a socket on the local port is in the state.
inline bool hasSocketIn(std::uint16_t port, int state) {
  for (const TcpSocket& s : tcpSockets())
    if (s.localPort == port && s.state == state) return true;
  return false;
}

/// The backlog of each listener on the local port in the calling thread's network namespace:
/// the kernel's socket diagnostics report it as a listener's send queue (Send-Q in ss -ltn).
inline std::vector<unsigned> listenBacklogs(std::uint16_t port) {
  auto fail = [](const char* call) { throw std::system_error(errno, std::generic_category(), call); };
  const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) fail("socket(NETLINK_SOCK_DIAG)");
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << kListen;
  std::vector<unsigned> backlogs;
  if (::send(diag, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) {
    ::close(diag);
    fail("send(SOCK_DIAG_BY_FAMILY)");
  }
  alignas(nlmsghdr) char buffer[16384];
  for (bool done = false; !done;) {
    int left = static_cast<int>(::recv(diag, buffer, sizeof buffer, 0));
    if (left <= 0) {
      ::close(diag);
      fail("recv(NETLINK_SOCK_DIAG)");
    }
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(socket->id.idiag_sport) == port) backlogs.push_back(socket->idiag_wqueue);
    }
  }
  ::close(diag);
  return backlogs;
}

/// A socket's keep-alive as its holder set it.
struct KeepAliveSettings {
  int on = 0;             ///< SO_KEEPALIVE
  int idleSeconds = 0;    ///< TCP_KEEPIDLE
  int intervalSeconds = 0;  ///< TCP_KEEPINTVL
  int probes = 0;         ///< TCP_KEEPCNT
  unsigned userTimeoutMs = 0;  ///< TCP_USER_TIMEOUT
};

/// The keep-alive of the socket with the inode, read from a copy of a descriptor that a process
/// holds on it (the program, or where a system's layer keeps its sockets, that layer's server);
/// nothing while no process holds it yet (a connection still in a listen queue has no
/// descriptor). Copying another process's descriptor takes the right to trace it, which a test
/// has over the program it started.
inline std::optional<KeepAliveSettings> keepAliveOf(const std::string& inode) {
  namespace fs = std::filesystem;
  const std::string socket = "socket:[" + inode + "]";
  std::error_code ignored;
  std::string refused;
  for (const fs::directory_entry& process : fs::directory_iterator("/proc", ignored)) {
    const std::string pid = process.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const fs::directory_entry& fd : fs::directory_iterator(process.path() / "fd", ignored)) {
      if (fs::read_symlink(fd.path(), ignored) != socket) continue;
      const int processFd = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(pid), 0));
      if (processFd < 0) continue;  // it ended meanwhile
      const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, processFd, std::stoi(fd.path().filename()), 0));
      ::close(processFd);
      if (copy < 0) {
        refused = "pidfd_getfd from process " + pid + ": " + std::strerror(errno);
        continue;
      }
      KeepAliveSettings k;
      socklen_t size = sizeof(int);
      bool read = ::getsockopt(copy, SOL_SOCKET, SO_KEEPALIVE, &k.on, &size) == 0;
      read = read && ::getsockopt(copy, IPPROTO_TCP, TCP_KEEPIDLE, &k.idleSeconds, &size) == 0;
      read = read && ::getsockopt(copy, IPPROTO_TCP, TCP_KEEPINTVL, &k.intervalSeconds, &size) == 0;
      read = read && ::getsockopt(copy, IPPROTO_TCP, TCP_KEEPCNT, &k.probes, &size) == 0;
      read = read && ::getsockopt(copy, IPPROTO_TCP, TCP_USER_TIMEOUT, &k.userTimeoutMs, &size) == 0;
      const int error = errno;
      ::close(copy);
      if (!read) throw std::system_error(error, std::generic_category(), "getsockopt on " + socket);
      return k;
    }
  }
  if (!refused.empty()) throw std::runtime_error(refused);
  return std::nullopt;
}

}  // namespace testing_support
