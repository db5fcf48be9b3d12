/*
 * Builds and frees the linked list of error nodes, newest at the head. Push formats a line
 * followed by the previous head's text, so the history is carried as text as well as nodes. Nodes
 * and their two strings come from malloc and belong to the chain until Free, or until Push drops
 * the oldest.
 */
#include "base/file/ErrorChain.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/string/Format.h"

namespace Corvanta {
namespace {

std::atomic<bool> g_chainEnabled{true};

char* CopyText(const char* text) {
  size_t n = std::strlen(text);
  char* copy = static_cast<char*>(std::malloc(n + 1));
  std::memcpy(copy, text, n + 1);
  return copy;
}

void FreeNode(ErrorChain* node) {
  std::free(node->text);
  std::free(node->message);
  std::free(node);
}

}  // namespace

void SetErrorChainEnabled(bool enabled) { g_chainEnabled.store(enabled, std::memory_order_relaxed); }
bool IsErrorChainEnabled() { return g_chainEnabled.load(std::memory_order_relaxed); }

ErrorChain* ErrorChain::Push(ErrorChain* chain, int32_t code, const char* message, int32_t category) {
  if (!IsErrorChainEnabled()) return nullptr;
  if (message == nullptr) message = "";

  const int32_t depth = chain ? chain->depth + 1 : 0;
  const char* previous = chain ? chain->text : "";

  // The extra 101 bytes cover the brackets, labels, two numbers, newline and terminator. A
  // 9-character message on an empty chain gives 110; above 4096 the size is capped and the oldest
  // lines, at the end, are cut.
  size_t size = std::strlen(message) + std::strlen(previous) + 101;
  if (size > static_cast<size_t>(kMaxTextBytes)) size = kMaxTextBytes;
  char small[2048];
  char* line = size <= sizeof small ? small : static_cast<char*>(std::malloc(size));
  String::Format(line, size, "[%d] err=%d text=%s\n%s", depth, code, message, previous);

  auto* node = static_cast<ErrorChain*>(std::malloc(sizeof(ErrorChain)));
  node->next = nullptr;
  node->depth = depth;
  node->text = CopyText(line);
  node->message = CopyText(message);
  node->code = code;
  node->category = category;
  if (line != small) std::free(line);

  if (chain == nullptr) return node;

  // Swap contents so `chain` stays the head and the old head entry moves second.
  ErrorChain older = *chain;
  *chain = *node;
  *node = older;
  chain->next = node;

  // Depth starts at 0, so the 17th push has depth 16 and makes 17 nodes; the last is then dropped.
  // Later pushes add one and drop one.
  if (chain->depth >= kMaxNodes) {
    ErrorChain* beforeLast = chain;
    while (beforeLast->next && beforeLast->next->next) beforeLast = beforeLast->next;
    if (beforeLast->next) {
      FreeNode(beforeLast->next);
      beforeLast->next = nullptr;
    }
  }
  return chain;
}

void ErrorChain::Free(ErrorChain* chain) {
  while (chain) {
    ErrorChain* next = chain->next;
    FreeNode(chain);
    chain = next;
  }
}

bool ErrorChain::HasCode(const ErrorChain* chain, int32_t code) {
  for (; chain; chain = chain->next)
    if (chain->code == code) return true;
  return false;
}

}  // namespace Corvanta
