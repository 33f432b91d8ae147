/*
 * Pins the two text helpers behind the echo: the split of a target into path and optional query,
 * and the two-line body built from them.
 */
#include "http_echo/EchoText.h"

#include <gtest/gtest.h>

using http_echo::echoText;
using http_echo::splitTarget;

namespace {

TEST(EchoText, SplitAtLastQuestionMark) {
  const struct {
    const char* target;
    const char* path;
    const char* query;  // nullptr: absent
  } cases[] = {
      {"/abc?x=1&y=%20", "/abc", "x=1&y=%20"},
      {"/", "/", nullptr},
      {"/a?b?c", "/a?b", "c"},
      {"/a?", "/a", ""},
      {"?q", "", "q"},
      {"/a+b%2F?c+d", "/a+b%2F", "c+d"},
      {"http://host:1/p?q=1", "http://host:1/p", "q=1"},
      {"", "", nullptr},
  };
  for (const auto& c : cases) {
    auto split = splitTarget(c.target);
    EXPECT_EQ(split.path, c.path) << c.target;
    // Presence is compared apart from the value, because "/a?" has an empty query while "/" has
    // none.
    EXPECT_EQ(split.query.has_value(), c.query != nullptr) << c.target;
    if (c.query) {
      EXPECT_EQ(*split.query, c.query) << c.target;
    }
  }
}

TEST(EchoText, TwoLinesEachEndedByCrLf) {
  EXPECT_EQ(echoText("/status", "id=7"), "Your Path: /status\r\nYour Data: id=7\r\n");
  EXPECT_EQ(echoText("/status", "id=7").size(), 37u);
  EXPECT_EQ(echoText("/", "").size(), 27u);
  EXPECT_EQ(http_echo::echoTextBefore("/status") + "id=7" + std::string(http_echo::kEchoTextEnd),
            echoText("/status", "id=7"));
}

}  // namespace
