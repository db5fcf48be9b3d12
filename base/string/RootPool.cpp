#include "base/string/RootPool.h"

#include <cstring>
#include <mutex>

#include "base/file/File.h"
#include "base/string/Compare.h"
#include "base/string/Copy.h"
#include "base/string/Path.h"

namespace Corvanta::Path {
namespace {

constexpr size_t kTailLimit = 255;
constexpr int kAbsoluteSize = 256;

// Written at start-up by registrants, read by the assertion handler; the
// mutex keeps a late registration from tearing a reader's view.
char g_pool[kRootPoolSize];
size_t g_used = 0;
std::mutex g_mutex;

}  // namespace

void RegisterRoot(const char* tail, const char* path) {
  if (!tail || !path) return;
  char cutTail[kTailLimit + 1];
  ToForwardSlashes(tail, cutTail, sizeof cutTail);
  char absolute[kAbsoluteSize];
  if (!File::GetAbsolutePath(path, absolute, kAbsoluteSize, false)) return;
  ToForwardSlashes(absolute, absolute, sizeof absolute);

  size_t tailLength = std::strlen(cutTail), absoluteLength = std::strlen(absolute);
  if (tailLength > absoluteLength) return;
  size_t rootLength = absoluteLength - tailLength;
  if (String::CompareNoCase(absolute + rootLength, cutTail) != 0 || rootLength == 0) return;

  std::lock_guard<std::mutex> lock(g_mutex);
  // Room for the root, its terminator and the list's closing empty entry.
  if (g_used + rootLength + 2 > kRootPoolSize) return;
  std::memcpy(g_pool + g_used, absolute, rootLength);
  g_used += rootLength;
  g_pool[g_used++] = '\0';
  g_pool[g_used] = '\0';
}

const char* GetRegisteredRoots() { return g_pool; }

}  // namespace Corvanta::Path
