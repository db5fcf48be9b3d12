#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/Bootstrapper/InstallerCommandLine.h"

namespace {

std::vector<std::string> Format(const Bootstrapper::CommandLine& line) {
  std::vector<std::string> out;
  line.FormatArguments(out);
  return out;
}

}  // namespace

// Any bytes as the process arguments (split at NUL; the first one is the program
// path): reading them into the setup program's options never fails, and the
// command line written out again for a restart reads back to itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> argv(1, "/Setup.app/Contents/MacOS/Setup");
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  argv.push_back(current);

  Bootstrapper::InstallerCommandLine first;
  first.Parse(Bootstrapper::NormaliseProcessArguments(argv));
  const std::vector<std::string> written = Format(first);

  Bootstrapper::InstallerCommandLine again;
  again.Parse(written);
  if (Format(again) != written) std::abort();
  Bootstrapper::InstallerCommandLine copy(first);
  if (Format(copy) != written) std::abort();
  return 0;
}
