#include "base/log/qhav/LineSafe.h"

#include <gtest/gtest.h>

namespace qhav::log {
namespace {

TEST(LineSafe, ControlCharactersAndTheBackslashAreEscaped) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"/game/g1?a=1", "/game/g1?a=1"},
      {"a\nERROR forged line", "a\\nERROR forged line"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[31m\x7f", "\\x1b[31m\\x7f"},
      // Written out by the peer, an escape stays told from the real one.
      {"a\\nb", "a\\\\nb"},
      {"na\xc3\xafve", "na\xc3\xafve"},
  };
  for (const Case& c : cases) EXPECT_EQ(LineSafe(c.text), c.logged) << ::testing::PrintToString(c.text);
}

}  // namespace
}  // namespace qhav::log
