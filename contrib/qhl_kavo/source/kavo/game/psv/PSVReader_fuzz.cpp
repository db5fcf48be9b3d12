// Reads arbitrary text as each table type; whatever reads must write and read
// back to the same text.
#include "kavo/info/CDNInfo.h"
#include "kavo/info/InstallationInfo.h"
#include "kavo/info/VersionInfo.h"

#include <cstdlib>
#include <sstream>
#include <string>

namespace {

template <typename Table>
void RoundTrip(const std::string& text) {
  Table t;
  std::istringstream in(text);
  if (!t.Parse(in)) return;
  std::ostringstream first;
  t.Write(first);
  Table back;
  std::istringstream again(first.str());
  if (!back.Parse(again)) std::abort();
  std::ostringstream second;
  back.Write(second);
  if (second.str() != first.str()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  RoundTrip<kavo::InstallationInfo>(text);
  RoundTrip<kavo::VersionInfo>(text);
  RoundTrip<kavo::CDNInfo>(text);
  return 0;
}
