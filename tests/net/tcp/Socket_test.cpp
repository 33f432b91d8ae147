// The batched receive and the gathered send on real loopback sockets.

#include "net/tcp/Socket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/os/Platform.h"
#include "support/LoopbackClient.h"
#include "support/RandomBytes.h"

using testing_support::LoopbackClient;
using testing_support::randomBytes;

namespace {

/// A listening socket, a client connected to it and the server's end of that connection.
struct Connected {
  // Members are built in this order: the client needs the listener's port, which the OS picks
  // because 0 is asked for, and the accept needs the client's connection in the queue.
  net::Socket listener = net::Socket::listenTcp("127.0.0.1", 0, 5);
  LoopbackClient client{listener.localPort()};
  net::Socket server = accept(listener);

  static net::Socket accept(net::Socket& listener) {
    std::string address;
    std::uint16_t port = 0;
    return net::Socket(net::platform::acceptConnection(listener.native(), address, port));
  }
};

TEST(Socket, BatchedReceivesKeepOrderAndTheirBoundAndEndWithAnEmptyOne) {
  Connected c;
  const std::string sent = randomBytes(50000, 1);
  c.client.send(sent);
  // Ends the stream, so that after the last byte the server reads an empty piece instead of
  // waiting for more.
  c.client.shutdownSend();

  constexpr std::size_t kSize = 1024, kCount = 16;
  std::vector<char> buffer(kSize * kCount);
  std::size_t lengths[kCount];
  std::string received;
  bool ended = false;
  int calls = 0;
  while (!ended && calls++ < 10000) {
    std::size_t n = c.server.receiveBatch(buffer.data(), kSize, kCount, lengths);
    ASSERT_GE(n, 1u);
    ASSERT_LE(n, kCount);
    for (std::size_t i = 0; i < n && !ended; ++i) {
      ASSERT_LE(lengths[i], kSize);
      ended = lengths[i] == 0;
      // Piece i starts at i * kSize however short the ones before it are: piece 2 is at 2048.
      received.append(buffer.data() + i * kSize, lengths[i]);
    }
  }
  EXPECT_TRUE(ended);
  // Comparing inside EXPECT_TRUE keeps the random bytes out of a failure's output.
  EXPECT_TRUE(received == sent) << received.size() << " bytes of " << sent.size() << ", not all in order";
}

TEST(Socket, GatheredSendKeepsOrderPastOneCallsWorth) {
  Connected c;
  // More pieces than one call takes, of mixed sizes, one of them empty.
  const std::string text = randomBytes(100000, 2);
  // The pieces only point into text, which must stay unchanged until they are sent.
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0, i = 0; at < text.size(); ++i) {
    // Sizes run 1, 978, 1955 and so on, 5000 at most, so 100000 bytes need at least 20 pieces
    // besides the empty one at i == 5.
    std::size_t size = std::min(text.size() - at, i == 5 ? 0 : (i * 977) % 5000 + 1);
    pieces.push_back(std::string_view(text).substr(at, size));
    at += size;
  }
  ASSERT_GT(pieces.size(), 16u);
  c.server.sendAll(pieces.data(), pieces.size());
  net::platform::shutdownSend(c.server.native());
  const std::string received = c.client.receiveAll();
  EXPECT_TRUE(received == text) << received.size() << " bytes of " << text.size() << ", not all in order";
}

}  // namespace
