/*
 * Checks that the name list and the object agree after setters, Clear and reply parsing. The first
 * test writes a document out and reads it back; the second feeds bodies to ParseReply and compares
 * the verdict and the names left behind.
 */
#include "src/Agent/ParsedData.h"

#include <gtest/gtest.h>

#include <cstring>

#include "src/Agent/AgentServer.h"
#include "src/json/Lookup.h"
#include "src/json/Reader.h"

namespace Agent {
namespace {

TEST(ParsedData, SettersKeepTheNameListInStep) {
  ParsedData document;
  document.SetString("uid", "quillhaven");
  document.SetBool("eula", true);
  document.SetInt("level", 3);
  // 2^40 does not fit in 32 bits but is exact as a double, so it must come back unchanged.
  document.SetInt64("size", int64_t(1) << 40);
  document.SetString("uid", "client");  // keeps its place
  EXPECT_EQ(document.Names(), (std::vector<std::string>{"uid", "eula", "level", "size"}));

  std::string text;
  document.ToText(text);
  json::Object back;
  json::Reader::Read(text, back);
  std::string uid;
  int64_t size = 0;
  EXPECT_TRUE(json::GetString(back, "uid", uid));
  EXPECT_EQ(uid, "client");
  EXPECT_TRUE(json::GetInt64(back, "size", size));
  EXPECT_EQ(size, int64_t(1) << 40);
  EXPECT_EQ(back.begin()->name, "uid");

  document.Clear();
  EXPECT_TRUE(document.Names().empty());
  EXPECT_TRUE(document.Object().Empty());
}

TEST(ParsedData, RepliesParseOnlyAsObjects) {
  struct Case {
    const char* body;
    bool parsed;
    std::vector<std::string> names;
  };
  // An empty body counts as an empty document. Names follow member order, b before a, and the
  // nested x is not listed.
  const Case cases[] = {
      {"", true, {}},          {R"({"b":1,"a":{"x":2}})", true, {"b", "a"}}, {"[1,2]", false, {}},
      {R"({"a":)", false, {}}, {R"({"a":1} trailing)", false, {}},           {"\x01\x02", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    AgentResponse response;
    response.body.assign(c.body, c.body + std::strlen(c.body));
    ParsedData document;
    // No case expects this name, so it must be gone after failed parses too.
    document.SetString("stale", "x");
    EXPECT_EQ(AgentServer::ParseReply(response, document), c.parsed);
    EXPECT_EQ(document.Names(), c.names);
  }
}

}  // namespace
}  // namespace Agent
