#include "net/console/Console.h"

#include <gtest/gtest.h>

#include <string>

#include "support/CaptureConsole.h"

using testing_support::CaptureConsole;

namespace {

TEST(Console, LinesOfAnyLengthArriveWholeWithTheirLineEnd) {
  // Short lines are put together on the stack, longer ones on the heap: both sides of the seam.
  for (std::size_t size : {0, 1, 254, 255, 256, 257, 5000}) {
    SCOPED_TRACE(size);
    std::string text(size, 'x');
    if (size > 0) text[size - 1] = 'y';
    CaptureConsole console;
    net::Console::line(text);
    net::Console::errorLine(text);
    console.stop();
    EXPECT_EQ(console.out, text + "\n");
    EXPECT_EQ(console.err, text + "\n");
  }
}

}  // namespace
