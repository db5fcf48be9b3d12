#include "qhl_dl2/shared/Action.h"

#include <cstdlib>

namespace qhl {

void* AllocateActionBlock(size_t size) {
  // operator new keeps allocation failure as the process-wide bad_alloc policy.
  return ::operator new(Action::RoundedSize(size));
}

void FreeActionBlock(void* block) noexcept { ::operator delete(block); }

void* Action::AllocateImpl(size_t size) { return AllocateActionBlock(size); }

void Action::FreeImpl(void* block) noexcept {
  if (block) FreeActionBlock(block);
}

}  // namespace qhl
