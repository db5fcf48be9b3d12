/*
 * Turns path spellings into process-wide numbers. A lookup first tries the exact spelling; a new
 * one is made absolute, unified and lowered, and then looked up by that form. One mutex covers
 * both maps and the counter, so concurrent callers agree on a key.
 */
#include "base/streaming/core/FileKey.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include "base/file/File.h"
#include "base/lock/Mutex.h"
#include "base/string/Path.h"
#include "base/string/Search.h"

namespace {

// Several entries of bySpelling may carry the number of one byNormalForm entry. lastKey only
// grows, and the first key is 1, which leaves 0 free to mean no key.
struct KeyMaps {
  Corvanta::Lock::Mutex mutex;
  std::unordered_map<std::string, int32_t> bySpelling;
  std::unordered_map<std::string, int32_t> byNormalForm;
  int32_t lastKey = 0;
};

KeyMaps& Maps() {
  static KeyMaps* maps = new KeyMaps;  // used by exit handlers; never destroyed
  return *maps;
}

constexpr size_t kPathSize = 1024;

}  // namespace

namespace FileStack_Streaming {

int32_t GetFileKey(const char* path) {
  if (path == nullptr) return 0;
  KeyMaps& maps = Maps();
  std::lock_guard<Corvanta::Lock::Mutex> guard(maps.mutex);
  auto known = maps.bySpelling.find(path);
  if (known != maps.bySpelling.end()) return known->second;

  char copy[kPathSize];
  Corvanta::Path::ToForwardSlashes(path, copy, sizeof copy);
  char absolute[kPathSize];
  if (!Corvanta::File::GetAbsolutePath(copy, absolute, sizeof absolute, false)) return 0;
  Corvanta::Path::StripTrailingSeparator(absolute);
  for (char* c = absolute; *c; ++c) {
    if (*c == '\\') *c = '/';
    *c = Corvanta::String::LowerAscii(*c);
  }
  auto [entry, added] = maps.byNormalForm.try_emplace(absolute, 0);
  // Only a normal form not seen before uses up a number.
  if (added) entry->second = ++maps.lastKey;
  maps.bySpelling.emplace(path, entry->second);
  return entry->second;
}

}  // namespace FileStack_Streaming

namespace Corvanta::Streaming {

void FreeFileKeys() {
  KeyMaps& maps = Maps();
  std::lock_guard<Corvanta::Lock::Mutex> guard(maps.mutex);
  maps.bySpelling.clear();
  maps.byNormalForm.clear();
}

}  // namespace Corvanta::Streaming
