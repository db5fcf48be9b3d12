// Native path strings: normalisation and joins that never leave their base.
#include <cstring>

#include "base/log/crv/Record.h"
#include "kavo/Path.h"

namespace kavo {
namespace {

constexpr const char* kChannel = "PathOps";

// A default argument is evaluated at each call, so the record can name the caller's line instead
// of this helper's.
void LogError(const char* format, const char* text, crv::log::SourcePlace where = crv::log::SourcePlace::current()) {
  crv::log::Record(crv::log::LEVEL_ERROR, kChannel, format, where).AddString(text).Emit();
}

// Removes [from, to) from a NUL-terminated text of length n; returns the new length.
size_t Erase(char* text, size_t n, size_t from, size_t to) {
  // The + 1 carries the NUL along; memmove is needed because the two ranges can overlap.
  std::memmove(text + from, text + to, n - to + 1);
  return n - (to - from);
}

// The ".." step of one pass. Returns false on failure; sets changed.
bool ResolveParent(char* text, size_t& n, bool allowLeadingParent, bool& changed) {
  // Handles only the leftmost ".." and returns, so the segment dropped is never itself ".."; the
  // caller's loop comes back for the rest.
  for (size_t i = 0; i < n; ++i) {
    bool startsSegment = i == 0 || text[i - 1] == '/';
    if (!startsSegment || text[i] != '.' || text[i + 1] != '.' || (text[i + 2] != '/' && text[i + 2] != '\0')) continue;
    // The segment before this "..", not counting a leading "/".
    size_t segEnd = i == 0 ? 0 : i - 1;  // position of the "/" before ".."
    size_t segStart = segEnd;
    while (segStart > 0 && text[segStart - 1] != '/') --segStart;
    if (i == 0 || segEnd == segStart) {
      // Only a ".." at position 0 may stay; "/.." has i == 1 and fails whatever the flag says.
      if (i == 0 && allowLeadingParent) return true;
      LogError(".. is the leading path component: %s", text);
      return false;
    }
    // "a/b/../c" has i = 4 and segStart = 2; erasing [2, 7) leaves "a/c".
    size_t to = i + 2;
    if (text[to] == '/') ++to;
    n = Erase(text, n, segStart, to);
    changed = true;
    return true;
  }
  return true;
}

}  // namespace

// Edits text in place and returns it, or returns nullptr for a null text or a ".." that cannot be
// resolved; text may then be half rewritten.
char* NormalizePath(char* text, bool allowLeadingParent) {
  if (!text) return nullptr;
  size_t n = std::strlen(text);
  for (size_t i = 0; i < n; ++i)
    if (text[i] == '\\') text[i] = '/';
  // One removal can expose another, so passes repeat until none changes the text. Each change
  // shortens it, so the loop ends.
  for (bool changed = true; changed;) {
    changed = false;
    if (n >= 2 && text[n - 1] == '/') {
      text[--n] = '\0';
      changed = true;
    }
    if (n >= 3 && text[n - 2] == '/' && text[n - 1] == '.') {
      n -= 2;
      text[n] = '\0';
      changed = true;
    }
    // Must come before ResolveParent, which would take the empty segment in "a//.." for a missing
    // parent.
    for (size_t i = 0; i + 1 < n;) {
      if (text[i] == '/' && text[i + 1] == '/') {
        n = Erase(text, n, i, i + 1);
        changed = true;
      } else {
        ++i;
      }
    }
    for (size_t i = 0; i + 2 < n;) {
      if (text[i] == '/' && text[i + 1] == '.' && text[i + 2] == '/') {
        n = Erase(text, n, i, i + 2);
        changed = true;
      } else {
        ++i;
      }
    }
    if (!ResolveParent(text, n, allowLeadingParent, changed)) return nullptr;
    if (n >= 2 && text[0] == '.' && text[1] == '/') {
      n = Erase(text, n, 0, 2);
      if (n == 1 && text[0] == '.') text[n = 0] = '\0';
      changed = true;
    }
    // The "/." strip above needs three characters, as cutting both here would turn the root into
    // an empty path.
    if (n == 2 && text[0] == '/' && text[1] == '.') {
      text[n = 1] = '\0';
      break;
    }
  }
  return text;
}

// buffer needs room for kMaxNativePath bytes and must not overlap base or relative, which are
// still read after it is written.
char* JoinPath(char* buffer, const char* base, const char* relative) {
  if (!buffer || !base || !relative) return nullptr;
  size_t baseLength = std::strlen(base);
  size_t relativeLength = std::strlen(relative);
  // Counts the NUL and a possible "/" on the raw lengths; normalising only shortens.
  size_t needed = baseLength + relativeLength + 1 + (baseLength && base[baseLength - 1] != '/' ? 1 : 0);
  if (needed > kMaxNativePath) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Maximum path length exceeded: %d > %d")
        .AddUInt64(needed)
        .AddInt(static_cast<int>(kMaxNativePath))
        .Emit();
    return nullptr;
  }
  if (relative[0] == '/' || relative[0] == '\\') {
    LogError("path is not absolute path: %s", relative);
    return nullptr;
  }
  std::memcpy(buffer, base, baseLength + 1);
  if (!NormalizePath(buffer, true)) {
    LogError("basepath normalization failed: %s", base);
    return nullptr;
  }
  if (relativeLength == 0) return buffer;
  size_t n = std::strlen(buffer);
  size_t at = n;
  // The root already ends in "/", so none is added and the part normalised below starts after it.
  if (n == 1 && buffer[0] == '/') {
    at = 1;
    n = 1;
  } else if (n > 0) {
    buffer[at++] = '/';
  }
  std::memcpy(buffer + at, relative, relativeLength + 1);
  // Normalising only the appended part (which starts with "/" when there is a
  // base) makes any ".." that would climb above the base fail.
  if (!NormalizePath(buffer + n, false)) {
    LogError("path normalization failed: %s", buffer + n);
    return nullptr;
  }
  size_t total = std::strlen(buffer);
  // "x/.." after "/base" normalises to a lone "/", giving "/base/"; this drops that slash.
  if (total > 1 && buffer[total - 1] == '/') buffer[total - 1] = '\0';
  return buffer;
}

}  // namespace kavo
