/*
 * Checks the chain queries against one table of filters, running the visiting and the collecting
 * form of a query for a row and expecting the same messages from both. The chain is built by three
 * pushes and read newest first, and the test ends by switching recording off and on again.
 */
#include "base/file/ErrorChain.h"

#include <gtest/gtest.h>

#include <string>

namespace Corvanta {
namespace {

TEST(ErrorChainQueriesTest, SelectNodesByCategoryCodeOrBoth) {
  ErrorChain* chain = nullptr;
  chain = ErrorChain::Push(chain, 7, "open failed", 1);
  chain = ErrorChain::Push(chain, 9, "lock failed", 2);
  chain = ErrorChain::Push(chain, 7, "read failed", 2);
  ASSERT_NE(chain, nullptr);

  // Category 1 with code 9 expects nothing although both occur in the chain, because they must
  // match on the same node.
  struct Case {
    int category;  // -1: any
    int code;      // -1: any
    std::string messages;
  } cases[] = {{2, 7, "read failed;"},
               {2, -1, "read failed;lock failed;"},
               {-1, 7, "read failed;open failed;"},
               {1, 9, ""},
               {3, -1, ""},
               {-1, 5, ""}};
  for (const Case& c : cases) {
    std::string visited;
    auto visit = [](ErrorChain* node, void* raw) {
      *static_cast<std::string*>(raw) += std::string(node->message) + ";";
    };
    std::vector<ErrorChain*> collected;
    bool visitedAny, collectedAny;
    if (c.category >= 0 && c.code >= 0) {
      visitedAny = ErrorChain::ForEachWithCategoryAndCode(chain, c.category, c.code, visit, &visited);
      collectedAny = ErrorChain::CollectWithCategoryAndCode(chain, c.category, c.code, &collected);
    } else if (c.category >= 0) {
      visitedAny = ErrorChain::ForEachWithCategory(chain, c.category, visit, &visited);
      collectedAny = ErrorChain::CollectWithCategory(chain, c.category, &collected);
    } else {
      visitedAny = ErrorChain::ForEachWithCode(chain, c.code, visit, &visited);
      collectedAny = ErrorChain::CollectWithCode(chain, c.code, &collected);
    }
    EXPECT_EQ(visited, c.messages) << c.category << "/" << c.code;
    EXPECT_EQ(visitedAny, !c.messages.empty());
    EXPECT_EQ(collectedAny, !c.messages.empty());
    // Collected pointers refer to nodes of the chain, so they are read before it is freed.
    std::string fromList;
    for (ErrorChain* node : collected) fromList += std::string(node->message) + ";";
    EXPECT_EQ(fromList, c.messages);
  }
  EXPECT_TRUE(ErrorChain::ForEachWithCode(chain, 7, nullptr, nullptr));  // a query without a visitor only answers
  ErrorChain::Free(chain);

  // The switch is process-wide; it is turned back on so that later tests in the process can
  // record.
  ErrorChain::SetEnabled(false);
  EXPECT_EQ(ErrorChain::Push(nullptr, 1, "dropped", 1), nullptr);
  ErrorChain::SetEnabled(true);
}

}  // namespace
}  // namespace Corvanta
