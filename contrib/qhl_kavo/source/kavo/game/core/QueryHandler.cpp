#include "kavo/QueryHandler.h"

namespace kavo {

// A handler that does not track residency cannot address any key for it.
Error IResidentHandler::GetResidentSpans(const Key&, const FileSpan&, bool, FileSpan*, uint32_t, uint32_t*) {
  return E_INVALID_ARGUMENT;
}

Error IResidentHandler::GetResidencyBatch(const Key*, ResidencyInfo*, uint32_t) { return E_INVALID_ARGUMENT; }

Error IResidentHandler::GetResidency(const Key&, ResidencyInfo*) { return E_INVALID_ARGUMENT; }

}  // namespace kavo
