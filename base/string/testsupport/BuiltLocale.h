#pragma once

#include <locale.h>
#include <stdlib.h>

#include <string>

#include "base/file/testsupport/ScratchFolder.h"

namespace Corvanta::String::testing {

// A locale built with localedef for the test (which needs Debian's locales
// package) and set for LC_CTYPE of the whole process, as a GUI toolkit sets
// the user's, until the object goes; then "C" again. The Turkish one of
// ISO-8859-9 folds 'I' to 0xFD and 0xC9 to 0xE9: what ASCII folding must not.
class BuiltLocale {
 public:
  BuiltLocale(const std::string& source, const std::string& charmap) {
    const std::string build =
        "timeout 60 localedef -c -i " + source + " -f " + charmap + " " + (folder_ / "qh-test") + " >/dev/null 2>&1";
    if (std::system(build.c_str()) != 0) return;
    setenv("LOCPATH", folder_.path().c_str(), 1);
    set_ = setlocale(LC_CTYPE, "qh-test") != nullptr;
    unsetenv("LOCPATH");
  }
  BuiltLocale(const BuiltLocale&) = delete;
  BuiltLocale& operator=(const BuiltLocale&) = delete;
  ~BuiltLocale() { setlocale(LC_CTYPE, "C"); }

  static BuiltLocale Turkish() { return BuiltLocale("tr_TR", "ISO-8859-9"); }

  // False when localedef failed or the locale could not be set.
  bool set() const { return set_; }

 private:
  File::testing::ScratchFolder folder_;
  bool set_ = false;
};

}  // namespace Corvanta::String::testing
