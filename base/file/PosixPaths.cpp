/*
 * Answers path questions for the POSIX layer: a path's absolute form, the free space at it, the
 * length of its root and whether its file is in use. Input comes from the Request, and the answer
 * goes to outBuffer, to request.value or into the return value. The absolute form is built in a
 * fixed order: working directory, separators, dot segments, then links.
 */
#include <sys/statfs.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/file/CurrentStack.h"
#include "base/file/ErrorCodes.h"
#include "base/file/File.h"
#include "base/file/internal/PathBuffer.h"
#include "base/file/internal/PosixSupport.h"
#include "base/string/Compare.h"

namespace Corvanta::File::internal {
namespace {

// Removes "." segments, ".." segments with the segment before them, and
// doubled separators, leaving the forms that cannot be folded safely (a
// leading pair, a segment right after the root, a final "/..") as written.
void FoldDotSegments(std::string& s) {
  size_t pos = 0;
  for (;;) {
    // pos is the slash before the current segment, found the one after it. An erase leaves pos
    // alone so the text that moved up is looked at again: "/a/../b" has pos 0 and found 2, loses
    // five characters from index 1 and becomes "/b".
    size_t found = s.find('/', pos + 1);
    if (found == std::string::npos || pos >= s.size()) break;
    if (s.compare(found + 1, 2, "./") == 0) {
      s.erase(found + 1, 2);
    } else if (s.compare(found + 1, 3, "../") == 0) {
      s.erase(pos + 1, found + 3 - pos);
    } else if (found == pos + 1 && pos != 0) {
      s.erase(found, 1);
    } else {
      pos = found;
    }
  }
  // The loop only sees segments followed by a slash, so a closing "/." is handled here: "/a/."
  // becomes "/a/".
  if (s.size() >= 3 && s.compare(s.size() - 2, 2, "/.") == 0) s.pop_back();
}

std::string ResolveLinks(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t slash = s.find('/', i);
    size_t end = slash == std::string::npos ? s.size() : slash + 1;
    // Resolving one prefix at a time lets a path with a missing tail still get the links in its
    // existing part resolved.
    std::string candidate = out + s.substr(i, end - i);
    const bool segmentEndsInSlash = candidate.back() == '/';
    const bool last = end >= s.size();
    if (char* resolved = realpath(candidate.c_str(), nullptr)) {
      out = resolved;
      std::free(resolved);
      // realpath drops a final slash, which the next segment needs to join on.
      if ((segmentEndsInSlash || (last && s.back() == '/')) && out.back() != '/') out += '/';
    } else {
      out = candidate;
    }
    i = end;
  }
  return out;
}

}  // namespace

bool PosixGetAbsolutePath(Layer*, Request& request) {
  if (request.path == nullptr || request.outBuffer == nullptr || request.outSize <= 0) return false;
  std::string s;
  if (!IsAbsolutePath(request.path)) {
    char cwd[PATH_MAX];
    if (!GetWorkingDirectory(cwd, sizeof cwd)) return false;
    s = cwd;
    if (s.empty() || s.back() != '/') s += '/';
  }
  s += request.path;
  for (char& c : s)
    if (c == '\\') c = '/';
  FoldDotSegments(s);
  if (request.resolveLinks) s = ResolveLinks(s);
  // With outSize 5 a four-character path still fits, since the terminator takes the fifth byte.
  request.outBuffer[0] = '\0';
  // A result cut to fit would name another path: refuse it instead.
  if (s.empty() || s.size() >= static_cast<size_t>(request.outSize)) return false;
  std::memcpy(request.outBuffer, s.c_str(), s.size() + 1);
  return true;
}

bool PosixGetFreeSpace(Layer*, Request& request) {
  if (request.path == nullptr || request.path[0] == '\0') {
    SetCode(ERROR_INVALID);
    return false;
  }
  PathBuffer path(request.path);
  struct statfs fs;
  // A missing path is answered by its nearest existing parent: "/a/b", then "/a", then "/", where
  // a failure ends the search.
  while (statfs(path.c_str(), &fs) != 0) {
    const char* slash = std::strrchr(path.c_str(), '/');
    if (slash == nullptr) {
      SetCode(ERROR_INVALID);
      return false;
    }
    size_t cut = static_cast<size_t>(slash - path.c_str());
    if (cut == 0 && path.size() == 1) {
      SetCode(ERROR_INVALID);
      return false;
    }
    path.Truncate(cut == 0 ? 1 : cut);
  }
  request.value = static_cast<int64_t>(fs.f_bsize) * static_cast<int64_t>(fs.f_bavail);
  return true;
}

bool PosixGetRootLength(Layer*, Request& request) {
  const char* p = request.path;
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  request.value = 0;
  if (p == nullptr || !separator(p[0])) return true;
  request.value = 1;
  if (String::CompareNoCase(p + 1, "Volumes", 7) != 0 || !separator(p[8])) return true;
  // The volume name belongs to the root, with its separator if there is one: "/Volumes/Disk/x"
  // gives 14, "/Volumes/Disk" gives 13.
  size_t i = 9;
  while (p[i] && !separator(p[i])) ++i;
  request.value = static_cast<int64_t>(p[i] ? i + 1 : i);
  return true;
}

bool PosixIsFileInUse(Layer*, Request& request) {
  if (GetPathType(request.path) != PATH_FILE) {
    SetCode(ERROR_INVALID);
    return false;
  }
  Layer* local = AcquireLocalStack();
  Request probe;
  probe.op = OP_OPEN;
  probe.path = request.path;
  probe.mode = MODE_PROBE_IN_USE;
  const bool opened = Dispatch(local, probe);
  if (opened) {
    Request close;
    close.op = OP_CLOSE;
    close.handle = probe.handle;
    Dispatch(local, close);
    SetCode(ERROR_INVALID);
  }
  // The stack is let go only after the close, which still runs through it.
  Layer::Release(local);
  return !opened;
}

}  // namespace Corvanta::File::internal
