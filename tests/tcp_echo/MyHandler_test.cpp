#include "tcp_echo/MyHandler.h"

#include <gtest/gtest.h>

#include "support/CaptureConsole.h"
#include "support/MemoryStream.h"

using testing_support::CaptureConsole;
using testing_support::MemoryStream;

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
  std::string block;
  for (int i = 0; i < 5000; ++i) block += static_cast<char>(i * 7);
  MemoryStream stream({"abc", block, std::string("\0\r\n", 3)});
  EXPECT_EQ(run(stream), "new connect\n");
  EXPECT_EQ(stream.sent, "abc" + block + std::string("\0\r\n", 3));
  EXPECT_GT(stream.sends(), 5);  // at most 1024 bytes a receive
}

TEST(MyHandler, FailedReceiveOrSendEndsTheLoopWithItsErrorText) {
  MemoryStream resetting({"abc", "def"});
  resetting.failReceiveAt = 2;
  EXPECT_EQ(run(resetting), "new connect\nrecv: error 104: Connection reset by peer\n");
  EXPECT_EQ(resetting.sent, "abc");

  MemoryStream gone({"abc", "def"});
  gone.failSendAt = 1;
  EXPECT_EQ(run(gone), "new connect\nsend: error 32: Broken pipe\n");
}

}  // namespace
