/*
 * Rethrows the exception being handled to tell a failed allocation from everything else, so that
 * entry points can share one catch-all handler.
 */
#include "archive/frame/ApiEdge.h"

#include <new>

#include "archive/frame/ArchiveErrors.h"

namespace Corvanta::Ulvik {

void ReportEscapedException(const char* function) noexcept {
  try {
    // With no exception being handled, this would end the program through std::terminate.
    throw;
  } catch (const std::bad_alloc&) {
    ReportError(SFILE_ERROR_NOT_ENOUGH_MEMORY, "%s - SFILE_ERROR_NOT_ENOUGH_MEMORY", function);
  } catch (...) {
    ReportError(SFILE_ERROR_FILE_INVALID, "%s - SFILE_ERROR_FILE_INVALID", function);
  }
}

}  // namespace Corvanta::Ulvik
