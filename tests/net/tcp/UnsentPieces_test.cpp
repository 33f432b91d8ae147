/*
 * Simulates a send that takes a limited number of bytes per call and checks what is offered next.
 * sendInCalls joins the offered pieces, cuts them to the limit and passes the cut length to
 * advance, until nothing is left.
 */
#include "net/tcp/UnsentPieces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

/// Sends pieces through calls that each take at most `take` bytes, as a send may; returns
/// every call's bytes.
std::vector<std::string> sendInCalls(const std::vector<std::string_view>& pieces, std::size_t take) {
  std::vector<std::string> calls;
  // The bound of 1000 calls turns an advance that makes no progress into a failed comparison, not
  // a hang.
  for (net::UnsentPieces unsent(pieces.data(), pieces.size()); !unsent.empty() && calls.size() < 1000;) {
    std::string call;
    for (std::size_t i = 0; i < unsent.count(); ++i) call += unsent.pieces()[i];
    call.resize(std::min(call.size(), take));
    unsent.advance(call.size());
    calls.push_back(call);
  }
  return calls;
}

TEST(UnsentPieces, EveryByteLeavesOnceInOrderAndAPieceCutGoesOnAlone) {
  // With take 7 the first call ends inside body, so dy goes alone although |end would still fit.
  const std::vector<std::string_view> pieces = {"head|", "", "body", "|end"};
  const struct {
    std::size_t take;
    std::vector<std::string> calls;
  } cases[] = {
      {100, {"head|body|end"}},
      {12, {"head|body|en", "d"}},
      {5, {"head|", "body|", "end"}},
      {7, {"head|bo", "dy", "|end"}},
      {3, {"hea", "d|", "bod", "y", "|en", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.take);
    EXPECT_EQ(sendInCalls(pieces, c.take), c.calls);
  }
}

TEST(UnsentPieces, NothingOrOnlyEmptyPiecesIsEmptyAfterOneSend) {
  const std::vector<std::string_view> empties = {"", ""};
  EXPECT_TRUE(net::UnsentPieces(nullptr, 0).empty());
  EXPECT_EQ(sendInCalls(empties, 10), std::vector<std::string>{""});
}

}  // namespace
