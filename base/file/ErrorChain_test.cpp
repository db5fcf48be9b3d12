/*
 * Exercises the error chain, mostly through PushError and the calling thread's error state: text
 * layout, head identity, the node and text limits, the off switch, ownership on replacement and
 * separation between threads. The fixture resets the state around a test, because it would
 * otherwise carry over to the next one on the same thread.
 */
#include "base/file/ErrorChain.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/file/ErrorState.h"
#include "base/file/testsupport/ScratchFolder.h"

namespace Corvanta {
namespace {

using File::testing::ResetErrorState;

int CountNodes(const ErrorChain* chain) {
  int n = 0;
  for (; chain; chain = chain->next) ++n;
  return n;
}

class ErrorChainTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetErrorState(); }
  // Runs even after a failed assertion, so a test that turned recording off cannot leave it off
  // for the next.
  void TearDown() override {
    SetErrorChainEnabled(true);
    ResetErrorState();
  }
};

TEST_F(ErrorChainTest, NewestTextCarriesTheOlderLinesInOrder) {
  PushError(4, "Posix Open (2) - /x", 1);
  PushError(2, "Copy - /x", 4);
  PushError(9, nullptr, 1);

  const ErrorChain* head = GetErrorState().chain;
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(std::string(head->text),
            "[2] err=9 text=\n"
            "[1] err=2 text=Copy - /x\n"
            "[0] err=4 text=Posix Open (2) - /x\n");
  EXPECT_STREQ(head->message, "");
  EXPECT_EQ(head->category, 1);
  ASSERT_NE(head->next, nullptr);
  EXPECT_EQ(head->next->category, 4);
  EXPECT_STREQ(head->next->message, "Copy - /x");
  EXPECT_EQ(CountNodes(head), 3);
}

TEST_F(ErrorChainTest, PushLeavesTheLastErrorCodeAlone) {
  GetErrorState().lastError = 7;
  PushError(100, "text", 1);
  EXPECT_EQ(GetLastError(), 7);
}

TEST_F(ErrorChainTest, HeadKeepsItsIdentityAcrossPushes) {
  PushError(1, "first", 1);
  const ErrorChain* head = GetErrorState().chain;
  // The new entry is swapped into the existing head node, so the held pointer shows code 2 after
  // this push and code 1 moves to next.
  PushError(2, "second", 1);
  EXPECT_EQ(GetErrorState().chain, head);
  EXPECT_EQ(head->code, 2);
  EXPECT_EQ(head->next->code, 1);
}

TEST_F(ErrorChainTest, SeventeenthPushKeepsSixteenNodesAndCutsTheTextAt4096) {
  const std::string longMessage(400, 'm');
  // Codes run from 100 to 116. A line takes about 418 characters, so at the tenth push the text
  // passes 4096 bytes and is cut to 4095 plus the terminator; nodes are dropped from the
  // seventeenth on.
  for (int i = 0; i < 17; ++i) PushError(100 + i, longMessage.c_str(), 1);

  const ErrorChain* head = GetErrorState().chain;
  EXPECT_EQ(CountNodes(head), 16);
  EXPECT_EQ(head->depth, 16);
  EXPECT_EQ(head->code, 116);
  EXPECT_EQ(std::string(head->text).size(), 4095u);
  EXPECT_EQ(std::string(head->text).rfind("[16] err=116 text=", 0), 0u);
  EXPECT_NE(std::string(head->text).find("[15] err=115 text="), std::string::npos);
  EXPECT_TRUE(ErrorChain::HasCode(head, 101));
  EXPECT_FALSE(ErrorChain::HasCode(head, 100));  // the oldest node went
}

TEST_F(ErrorChainTest, DisabledChainRecordsNothingAndKeepsTheHistory) {
  PushError(4, "kept", 1);
  SetErrorChainEnabled(false);
  GetErrorState().lastError = 8;
  PushError(9, "dropped", 1);
  EXPECT_EQ(GetLastError(), 8);
  ASSERT_NE(GetErrorState().chain, nullptr);
  EXPECT_STREQ(GetErrorState().chain->message, "kept");
  EXPECT_EQ(ErrorChain::Push(nullptr, 1, "x", 1), nullptr);
}

TEST_F(ErrorChainTest, SetChainFreesADifferentChainOnly) {
  PushError(4, "a", 1);
  ErrorChain* current = GetErrorState().chain;
  EXPECT_EQ(GetErrorState().SetChain(current), current);
  ErrorChain* other = ErrorChain::Push(nullptr, 5, "b", 1);
  // Frees the chain behind current, which must not be used past this point.
  EXPECT_EQ(GetErrorState().SetChain(other), nullptr);
  EXPECT_EQ(GetErrorState().chain, other);
}

TEST_F(ErrorChainTest, EachThreadHasItsOwnState) {
  GetErrorState().lastError = 3;
  SetNativeError(5);
  PushError(3, "main", 1);
  // The starting values differ from the expected ones, so the checks fail unless the worker really
  // saw a fresh state.
  int otherCode = -1, otherNative = -1;
  bool otherChain = true;
  std::thread([&] {
    otherCode = GetLastError();
    otherNative = GetNativeError();
    otherChain = GetErrorState().chain != nullptr;
    PushError(1, "worker", 1);  // freed with the thread
  }).join();
  EXPECT_EQ(otherCode, 0);
  EXPECT_EQ(otherNative, 0);
  EXPECT_FALSE(otherChain);
  EXPECT_EQ(GetLastError(), 3);
  EXPECT_EQ(GetNativeError(), 5);
  EXPECT_STREQ(GetErrorState().chain->message, "main");
}

}  // namespace
}  // namespace Corvanta
