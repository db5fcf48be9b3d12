/*
 * Records failures as a number and as a formatted text on the error chain. The three variadic
 * reporters share Push and differ in which last error they set before it, if any.
 * ThreadChainHasCategory later finds such texts by their category.
 */
#include "archive/frame/ArchiveErrors.h"

#include <atomic>
#include <cstdarg>

#include "base/file/ErrorState.h"
#include "base/string/Format.h"

namespace {

// Kept process-wide as the callers expect; a value may have been set by another thread.
std::atomic<uint32_t> g_lastError{0};

// The 0 in the attribute says there are no arguments to check, as a va_list hides them; the
// compiler still checks the format string.
__attribute__((format(printf, 2, 0))) void Push(uint32_t code, const char* format, va_list arguments) {
  char message[Corvanta::String::kMessageSize];
  Corvanta::String::VFormat(message, sizeof message, format, arguments);
  Corvanta::PushError(static_cast<int32_t>(code), message, kArchiveErrorCategory);
}

}  // namespace

// Relaxed order is enough because the number stands alone: no other data is published through it.
uint32_t SFileGetLastError() { return g_lastError.load(std::memory_order_relaxed); }

void SFileSetLastError(uint32_t code) { g_lastError.store(code, std::memory_order_relaxed); }

namespace Corvanta::Ulvik {

void ReportError(uint32_t code, const char* format, ...) {
  SFileSetLastError(code);
  va_list arguments;
  va_start(arguments, format);
  Push(code, format, arguments);
  va_end(arguments);
}

void ReportThreadError(uint32_t code, const char* format, ...) {
  Corvanta::SetLastError(static_cast<int32_t>(code));
  va_list arguments;
  va_start(arguments, format);
  Push(code, format, arguments);
  va_end(arguments);
}

void PushErrorText(uint32_t code, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Push(code, format, arguments);
  va_end(arguments);
}

bool ThreadChainHasCategory(int32_t category) {
  for (const ErrorChain* node = Corvanta::GetErrorState().chain; node != nullptr; node = node->next)
    if (node->category == category) return true;
  return false;
}

}  // namespace Corvanta::Ulvik
