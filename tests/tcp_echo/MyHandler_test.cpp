#include "tcp_echo/MyHandler.h"

#include <gtest/gtest.h>

#include "support/CaptureConsole.h"
#include "support/MemoryStream.h"

using testing_support::CaptureConsole;
using testing_support::kPeerGone;
using testing_support::kPeerReset;
using testing_support::MemoryStream;
using testing_support::peerErrorText;

namespace {

std::string run(MemoryStream& stream) {
  net::Peer peer{"127.0.0.1", 1};
  CaptureConsole console;
  MyHandler handler(stream, peer);
  handler.setup();
  handler.handle();
  handler.finish();
  console.stop();
  return console.out;
}

std::string block(std::size_t size, int seed) {
  std::string b;
  for (std::size_t i = 0; i < size; ++i) b += static_cast<char>(i * 7 + seed);
  return b;
}

TEST(MyHandler, EchoesEveryByteInOrderAndEndsAtEndOfStream) {
  const std::string first = block(5000, 1), second = block(40000, 2);
  // Small arrivals between bursts: each burst ends and the next one starts afresh.
  MemoryStream stream({"abc", first, std::string("\0\r\n", 3), second, "z"});
  EXPECT_EQ(run(stream), "new connect\n");
  EXPECT_EQ(stream.sent, "abc" + first + std::string("\0\r\n", 3) + second + "z");
  EXPECT_LE(stream.largestReceive, MyHandler::kChunk);
  EXPECT_GE(stream.batches, 4);  // the two large arrivals went in batches
  EXPECT_GE(stream.gatheredSends, 4);
  EXPECT_TRUE(stream.noDelay);
}

TEST(MyHandler, SmallMessagesNeverStartABurst) {
  MemoryStream stream({"ping", std::string(1023, 'x'), "pong"});
  run(stream);
  EXPECT_EQ(stream.sent, "ping" + std::string(1023, 'x') + "pong");
  EXPECT_EQ(stream.batches, 0);
}

TEST(MyHandler, BurstEndsWithTheFirstBatchShortOfAFullBurst) {
  // A full receive starts a burst; the batch after it brings one receive, not the sixteen a
  // full burst would: the connection then waits for "x" in a plain receive, its buffer freed.
  const std::string twoReceives = block(2 * MyHandler::kChunk, 5);
  MemoryStream stream({twoReceives, "x"});
  run(stream);
  EXPECT_EQ(stream.sent, twoReceives + "x");
  EXPECT_EQ(stream.batches, 1);
}

TEST(MyHandler, EndOfStreamInsideABurst) {
  // A size that is not a whole number of receives, then the end, all in one arrival.
  const std::string data = block(3 * MyHandler::kChunk + 5, 3);
  MemoryStream stream({data});
  EXPECT_EQ(run(stream), "new connect\n");
  EXPECT_EQ(stream.sent, data);
}

TEST(MyHandler, FailedReceiveOrSendEndsTheLoopWithItsErrorText) {
  MemoryStream resetting({"abc", "def"});
  resetting.failReceiveAt = 2;
  EXPECT_EQ(run(resetting), "new connect\nrecv: " + peerErrorText(kPeerReset) + "\n");
  EXPECT_EQ(resetting.sent, "abc");

  MemoryStream gone({"abc", "def"});
  gone.failSendAt = 1;
  EXPECT_EQ(run(gone), "new connect\nsend: " + peerErrorText(kPeerGone) + "\n");

  // In a burst: what came before the failure was echoed, nothing after it.
  const std::string big = block(4 * MyHandler::kChunk, 4);
  MemoryStream burstReset({big, "later"});
  burstReset.failReceiveAt = 3;  // the receive, the burst's first batch, then this one
  EXPECT_EQ(run(burstReset), "new connect\nrecv: " + peerErrorText(kPeerReset) + "\n");
  EXPECT_EQ(burstReset.sent, big);
}

}  // namespace
