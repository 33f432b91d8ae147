#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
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

}  // namespace testing_support
