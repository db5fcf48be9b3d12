/*
 * Filters an error chain by category, code or both. The public queries differ in the test they
 * hand to one shared walk and in whether matches go to a visitor or a list; the walk runs from the
 * head, so matches come newest first.
 */
#include "base/file/ErrorChain.h"

namespace Corvanta {
namespace {

// Returns whether a node matched, even with neither visitor nor list; an empty chain gives false.
// The list is appended to, not cleared, and its pointers still belong to the chain. The visitor
// must not free its node, since next is read after the visit.
template <typename Match>
bool Visit(ErrorChain* chain, Match match, ErrorChain::Visitor visit, void* userData, std::vector<ErrorChain*>* list) {
  bool any = false;
  for (ErrorChain* node = chain; node; node = node->next) {
    if (!match(*node)) continue;
    any = true;
    if (visit) visit(node, userData);
    if (list) list->push_back(node);
  }
  return any;
}

}  // namespace

bool ErrorChain::ForEachWithCategoryAndCode(ErrorChain* chain, int32_t category, int32_t code, Visitor visit,
                                            void* userData) {
  return Visit(
      chain, [&](const ErrorChain& n) { return n.category == category && n.code == code; }, visit, userData, nullptr);
}

bool ErrorChain::CollectWithCategoryAndCode(ErrorChain* chain, int32_t category, int32_t code,
                                            std::vector<ErrorChain*>* list) {
  return Visit(
      chain, [&](const ErrorChain& n) { return n.category == category && n.code == code; }, nullptr, nullptr, list);
}

bool ErrorChain::ForEachWithCategory(ErrorChain* chain, int32_t category, Visitor visit, void* userData) {
  return Visit(
      chain, [&](const ErrorChain& n) { return n.category == category; }, visit, userData, nullptr);
}

bool ErrorChain::CollectWithCategory(ErrorChain* chain, int32_t category, std::vector<ErrorChain*>* list) {
  return Visit(
      chain, [&](const ErrorChain& n) { return n.category == category; }, nullptr, nullptr, list);
}

bool ErrorChain::ForEachWithCode(ErrorChain* chain, int32_t code, Visitor visit, void* userData) {
  return Visit(
      chain, [&](const ErrorChain& n) { return n.code == code; }, visit, userData, nullptr);
}

bool ErrorChain::CollectWithCode(ErrorChain* chain, int32_t code, std::vector<ErrorChain*>* list) {
  return Visit(
      chain, [&](const ErrorChain& n) { return n.code == code; }, nullptr, nullptr, list);
}

void ErrorChain::SetEnabled(bool enabled) { SetErrorChainEnabled(enabled); }

}  // namespace Corvanta
