#include "tcp_echo/MyHandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/CaptureConsole.h"
#include "support/MemoryStream.h"
#include "support/RandomBytes.h"

using testing_support::CaptureConsole;
using testing_support::kPeerGone;
using testing_support::kPeerReset;
using testing_support::MemoryStream;
using testing_support::peerErrorText;
using testing_support::randomBytes;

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

TEST(MyHandler, EchoesEveryByteInOrderAndEndsAtEndOfStream) {
  const std::string first = randomBytes(5000, 1), second = randomBytes(40000, 2);
  // Small arrivals between bursts: each burst ends and the next one starts afresh.
  MemoryStream stream({"abc", first, std::string("\0\r\n", 3), second, "z"});
  EXPECT_EQ(run(stream), "new connect\n");
  EXPECT_EQ(stream.sent, "abc" + first + std::string("\0\r\n", 3) + second + "z");
  EXPECT_LE(stream.largestReceive, 1024u);  // the 1 KiB buffer of the README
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
  const std::string twoReceives = randomBytes(2 * MyHandler::kChunk, 5);
  MemoryStream stream({twoReceives, "x"});
  run(stream);
  EXPECT_EQ(stream.sent, twoReceives + "x");
  EXPECT_EQ(stream.batches, 1);
}

TEST(MyHandler, EndOfStreamInsideABurst) {
  // A size that is not a whole number of receives, then the end, all in one arrival.
  const std::string data = randomBytes(3 * MyHandler::kChunk + 5, 3);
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
  const std::string big = randomBytes(4 * MyHandler::kChunk, 4);
  MemoryStream burstReset({big, "later"});
  burstReset.failReceiveAt = 3;  // the receive, the burst's first batch, then this one
  EXPECT_EQ(run(burstReset), "new connect\nrecv: " + peerErrorText(kPeerReset) + "\n");
  EXPECT_EQ(burstReset.sent, big);
}

/// Checks each read the handler makes against the README: a connection reads 1 KiB at a time,
/// and in batches of up to 16 KiB only while each read before came full; nothing after the end.
class ReadRules : public MemoryStream {
 public:
  using MemoryStream::MemoryStream;

  std::size_t receive(char* data, std::size_t size) override {
    check(false, size);
    const std::size_t got = MemoryStream::receive(data, size);
    lastFull_ = got == 1024;
    ended_ = got == 0;
    return got;
  }

  std::size_t receiveBatch(char* data, std::size_t size, std::size_t count, std::size_t* lengths) override {
    check(true, size * count);
    const std::size_t made = MemoryStream::receiveBatch(data, size, count, lengths);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < made; ++i) {
      bytes += lengths[i];
      if (lengths[i] == 0) ended_ = true;
    }
    lastFull_ = bytes == 16384;
    return made;
  }

  std::vector<std::string> broken;  ///< the reads that broke a rule, and how

 private:
  void check(bool batch, std::size_t room) {
    const std::string read = "read " + std::to_string(++reads_) + (batch ? " (a batch)" : "");
    if (ended_) broken.push_back(read + " came after the end of stream");
    if (batch && !lastFull_) broken.push_back(read + " came after a read that was not full");
    if (!batch && lastFull_) broken.push_back(read + " is no batch, after a full read");
    if (room > (batch ? 16384u : 1024u)) broken.push_back(read + " has room for " + std::to_string(room));
  }

  int reads_ = 0;
  bool lastFull_ = false;
  bool ended_ = false;
};

TEST(MyHandler, SeededWalksOfArrivalsAreEchoedWholeAndReadByTheRules) {
  // Arrivals of every kind one after another: small, one short of a receive or a batch, whole
  // receives and batches, one over, and large; the echo is checked whole, each read as it came.
  for (unsigned seed = 1; seed <= 100; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const std::size_t sizes[] = {1, 3, 1023, 1024, 1025, 2048, 15 * 1024, 16383, 16384, 16385, 32768, 40000};
    std::deque<std::string> arrivals;
    std::string all;
    for (std::size_t n = 1 + random() % 20; n > 0; --n) {
      std::size_t size = random() % 3 == 0 ? 1 + random() % 5000 : sizes[random() % std::size(sizes)];
      arrivals.push_back(randomBytes(size, random()));
      all += arrivals.back();
    }
    ReadRules stream(arrivals);
    EXPECT_EQ(run(stream), "new connect\n");
    const auto wrong = std::mismatch(all.begin(), all.end(), stream.sent.begin(), stream.sent.end()).first;
    EXPECT_TRUE(stream.sent == all) << "echoed " << stream.sent.size() << " bytes of " << all.size()
                                    << ", the first wrong one at " << wrong - all.begin();
    EXPECT_EQ(stream.broken, std::vector<std::string>());
    if (HasFailure()) break;
  }
}

}  // namespace
