// Outside text through every core parser: paths (parse, format, reparse),
// native joins (never above the base), configurations, keyring lines and
// timestamps. No crash, no read past the input, no climb out of the base.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kavo/Config.h"
#include "kavo/KeyRing.h"
#include "kavo/Path.h"
#include "kavo/Timestamp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const char* c = text.c_str();

  kavo::Path path(c);
  std::string formatted = path.ToString();
  if (path.IsValid() && !path.IsEmpty() && path.GetComponentLength(path.ComponentCount() - 1) > 0) {
    kavo::Path again(formatted.c_str());
    if (!(again == path)) std::abort();
  }
  (void)(path / kavo::Path("x") + path);

  char buffer[kavo::kMaxNativePath + 1];
  if (char* joined = kavo::JoinPath(buffer, "/base", c)) {
    std::string out = joined;
    if (out.compare(0, 5, "/base") != 0 || (out.size() > 5 && out[5] != '/')) std::abort();
    if (out.find("/../") != std::string::npos || (out.size() >= 8 && out.compare(out.size() - 3, 3, "/..") == 0))
      std::abort();
  }

  kavo::BuildConfig build;
  build.Parse(text.data(), text.size(), kavo::Key());
  kavo::CdnConfig cdn;
  cdn.Parse(text.data(), text.size());
  std::vector<kavo::Key> keys;
  kavo::Config::GetKeyList(text.data(), text.size(), "archives", keys);

  kavo::KeyRing ring;
  ring.ParseText(text.data(), static_cast<int64_t>(text.size()));

  const char* cursor = c;
  uint32_t seconds = 0;
  kavo::ParseTimestamp(&cursor, &seconds);
  if (cursor < c || cursor > c + text.size()) std::abort();
  return 0;
}
