#pragma once

#include <cstdint>
#include <vector>

namespace Corvanta {

// One node of a thread's error history. The newest node's text holds its own
// line followed by the lines of every older node, so a caller can log the
// whole history from the head alone.
struct ErrorChain {
  static constexpr int32_t kMaxNodes = 16;
  static constexpr int32_t kMaxTextBytes = 4096;

  ErrorChain* next;
  int32_t depth;  // pushes since the chain was started; 0 for the first node
  char* text;     // "[depth] err=code text=message\n" + the older text
  char* message;
  int32_t code;
  int32_t category;

  // Records a node on top of `chain` and returns the chain's head. The head
  // node keeps its identity (callers may hold it), so the new entry is moved
  // into it. Returns null and records nothing while recording is disabled.
  static ErrorChain* Push(ErrorChain* chain, int32_t code, const char* message, int32_t category);
  static void Free(ErrorChain* chain);
  static bool HasCode(const ErrorChain* chain, int32_t code);

  // Queries over a chain: each visits (or collects) the nodes that carry the
  // given category and/or code, and answers whether any did.
  using Visitor = void (*)(ErrorChain* node, void* userData);
  static bool ForEachWithCategoryAndCode(ErrorChain* chain, int32_t category, int32_t code, Visitor visit,
                                         void* userData);
  static bool CollectWithCategoryAndCode(ErrorChain* chain, int32_t category, int32_t code,
                                         std::vector<ErrorChain*>* list);
  static bool ForEachWithCategory(ErrorChain* chain, int32_t category, Visitor visit, void* userData);
  static bool CollectWithCategory(ErrorChain* chain, int32_t category, std::vector<ErrorChain*>* list);
  static bool ForEachWithCode(ErrorChain* chain, int32_t code, Visitor visit, void* userData);
  static bool CollectWithCode(ErrorChain* chain, int32_t code, std::vector<ErrorChain*>* list);
  // Whether Push records anything (SetErrorChainEnabled).
  static void SetEnabled(bool enabled);
};

// Process-wide switch, on at start.
void SetErrorChainEnabled(bool enabled);
bool IsErrorChainEnabled();

}  // namespace Corvanta
