/*
 * Runs lingeringClose on an in-memory stream to show that it ends sending once, then discards
 * input until the stream ends, its byte bound is reached or a receive fails.
 */
#include "net/tcp/LingeringClose.h"

#include <gtest/gtest.h>

#include "support/MemoryStream.h"

using testing_support::MemoryStream;

namespace {

TEST(LingeringClose, EndsOurSendingThenDropsWhatComesUntilTheEndOrItsBound) {
  const struct {
    const char* label;
    std::size_t bound;
    std::size_t left;  // receives still queued afterwards
  } cases[] = {
      {"to the end", 1 << 20, 0},
      {"stopped by its bound", 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryStream stream({"abcd", "efgh"});
    // With a bound of 4, "abcd" reaches it and "efgh" stays for the loop below to count as 1.
    net::lingeringClose(stream, {30000, c.bound});
    EXPECT_EQ(stream.sendShutdowns, 1);
    std::size_t left = 0;
    char chunk[16];
    while (stream.receive(chunk, sizeof chunk) > 0) ++left;
    EXPECT_EQ(left, c.left);
  }
}

TEST(LingeringClose, AFailureEndsItQuietly) {
  MemoryStream stream({"abcd"});
  stream.failReceiveAt = 1;
  EXPECT_NO_THROW(net::lingeringClose(stream));
  EXPECT_EQ(stream.sendShutdowns, 1);
}

}  // namespace
