#pragma once

#include <cstring>
#include <string>

#include "base/file/ErrorState.h"

namespace archive_testing {

inline void ClearErrorChain() { Corvanta::GetErrorState().SetChain(nullptr); }

// The newest text on the calling thread's error chain, or "".
inline std::string NewestErrorText() {
  const Corvanta::ErrorChain* head = Corvanta::GetErrorState().chain;
  return head && head->message ? head->message : "";
}

inline int32_t NewestErrorCode() {
  const Corvanta::ErrorChain* head = Corvanta::GetErrorState().chain;
  return head ? head->code : 0;
}

// Whether any node of the chain holds the text.
inline bool ChainHolds(const std::string& text) {
  for (const Corvanta::ErrorChain* n = Corvanta::GetErrorState().chain; n; n = n->next)
    if (n->message && text == n->message) return true;
  const Corvanta::ErrorChain* head = Corvanta::GetErrorState().chain;
  return head && head->text && std::strstr(head->text, text.c_str()) != nullptr;
}

}  // namespace archive_testing
