#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kavo/Key.h"

// "key = value value ..." texts held in memory with an explicit length. Lines
// are trimmed of ASCII white space (so CRLF reads as LF), "#" lines are
// comments, and a lookup stops at the first line with the key: later
// duplicates are never seen, and a malformed line before the match is a
// syntax error (-1).

namespace kavo::Config {

// 1 found (value start and length stored when asked), 0 absent, -1 syntax
// error before the match. A null key checks the whole text.
int FindKey(const char* text, size_t length, const char* key, const char** valueStart, int* valueLength);
bool Validate(const char* text, size_t length);
uint32_t CountValues(const char* text, size_t length, const char* key);
// The first n words as keys (a leading even run of 2 to 46 hex digits; the
// rest of a word is ignored). -1 for fewer words or a malformed word.
int GetKeys(const char* text, size_t length, const char* key, Key* keys, uint32_t n);
int GetKey(const char* text, size_t length, const char* key, Key& out);
// The first n words copied into buffer as NUL-terminated texts.
int GetStrings(const char* text, size_t length, const char* key, const char** words, uint32_t n, char* buffer,
               size_t bufferLength);
// The first byte after the key's line, or null when the key is absent.
const char* SkipKeyLine(const char* text, size_t length, const char* key, size_t* remaining);
// Every word as a key; false (logged) when a word is not a key. An absent key
// gives an empty list and true.
bool GetKeyList(const char* text, size_t length, const char* key, std::vector<Key>& keys);
// Every word as a decimal (leading digits, modulo 2^64); false (logged) for a
// word that does not start with a digit.
bool GetDecimalList(const char* text, size_t length, const char* key, std::vector<uint64_t>& values);

}  // namespace kavo::Config

namespace kavo {

// The manifests of one build. Pairs are a content key and the encoded key of
// the same manifest, with their content and encoded sizes.
struct BuildConfig {
  Key key;
  Key root;
  Key patch[2];
  Key patchConfig;
  Key download[2];
  Key partialPriority;
  Key install[2];
  Key encoding[2];
  Key vfsRoot[2];
  uint32_t encodingSize[2] = {};
  uint32_t patchSize[2] = {};
  uint32_t downloadSize[2] = {};
  uint32_t installSize[2] = {};
  uint32_t vfsRootSize[2] = {};
  bool plainDataMode = false;

  // False after one logged message naming the configuration's key.
  bool Parse(const char* text, size_t length, const Key& ownKey);
};

// The data archives of a CDN and their index files.
struct CdnConfig {
  Key key;  // set by the caller before Parse; used in every message
  std::vector<Key> archives;
  std::vector<uint64_t> archiveIndexSizes;  // empty when not given
  std::vector<Key> patchArchives;
  std::vector<uint64_t> patchArchiveIndexSizes;
  Key archiveGroup;
  Key patchArchiveGroup;
  uint64_t archiveGroupIndexSize = 0;
  uint64_t patchArchiveGroupIndexSize = 0;
  Key fileIndex;
  uint64_t fileIndexSize = 0;
  Key patchFileIndex;
  uint64_t patchFileIndexSize = 0;

  // Replaces the regular list, or the patch list when `patch`; sizes may be null.
  void SetArchives(const Key* keys, const uint64_t* sizes, uint32_t count, bool patch);
  bool Parse(const char* text, size_t length);
};

}  // namespace kavo
