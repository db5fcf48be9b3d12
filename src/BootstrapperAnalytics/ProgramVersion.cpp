#include "src/BootstrapperAnalytics/ProgramVersion.h"

// The build system gives every program its version; the libraries' tests run
// with the default one. This file defines nothing else, so a program that
// compiles it with another version replaces the library's copy whole.
#ifndef QH_PROGRAM_VERSION
#error "QH_PROGRAM_VERSION must be defined by the build"
#endif

namespace qha::analytics {
namespace {

constexpr int32_t LastNumber(const char* text) {
  int32_t value = 0;
  for (const char* at = text; *at; ++at) {
    if (*at == '.') {
      value = 0;
    } else if (*at >= '0' && *at <= '9') {
      value = value * 10 + (*at - '0');
    }
  }
  return value;
}

constexpr char kVersionText[] = QH_PROGRAM_VERSION;
static_assert(LastNumber(kVersionText) > 0, "the version must end in a build number");

}  // namespace

const char* ProgramVersionText() { return kVersionText; }
int32_t ProgramBuildNumber() { return LastNumber(kVersionText); }

}  // namespace qha::analytics
