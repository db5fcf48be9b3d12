/*
 * Runs the two reply scanners over tables of short replies, both well formed and cut off.
 */
#include "src/Agent/HandshakeCallback.h"

#include <gtest/gtest.h>

namespace Agent {
namespace {

TEST(ReplyScanner, FindsStringValuesWithoutParsing) {
  struct Case {
    const char* reply;
    const char* key;
    bool found;
    const char* value;
  };
  // The key is matched with its quotes, so "versions" does not answer for "version". An escaped
  // quote does not end a value, and its backslash stays in the result.
  const Case cases[] = {
      {R"({"version" : "1.2.3"})", "version", true, "1.2.3"},
      {R"({"version":"1.2.3"})", "version", true, "1.2.3"},
      {R"({"session":"a\"b","x":"y"})", "session", true, R"(a\"b)"},
      {R"({"user_id":""})", "user_id", true, ""},
      {R"({"versions":"x"})", "version", false, ""},
      {R"({"version":)", "version", false, ""},
      {R"({"version":"open)", "version", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    std::string value = "unchanged";
    EXPECT_EQ(ScanReply(c.reply, c.key, &value), c.found);
    if (c.found) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(ReplyScanner, ReadsThePid) {
  struct Case {
    const char* reply;
    bool found;
    int32_t pid;
  };
  // A quoted 33 is accepted because the quote is skipped like a space, while .5 stops the skipping
  // at the full stop and leaves no digit to read. 99999999999 exceeds a 32-bit id.
  const Case cases[] = {
      {R"({"pid" : 512})", true, 512},  {R"({"pid":512.000000})", true, 512}, {R"({"pid":-7})", true, -7},
      {R"({"pid":"33"})", true, 33},    {R"({"pid":.5})", false, 0},          {R"({"pid":"none"})", false, 0},
      {R"({"version":"1"})", false, 0}, {R"({"pid":99999999999})", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    int32_t pid = 0;
    EXPECT_EQ(ScanPid(c.reply, &pid), c.found);
    if (c.found) {
      EXPECT_EQ(pid, c.pid);
    }
  }
}

}  // namespace
}  // namespace Agent
