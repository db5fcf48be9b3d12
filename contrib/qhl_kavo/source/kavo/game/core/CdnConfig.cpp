
/*
 * Fills a CdnConfig record from "key = value" text: the archive list, the optional group and patch
 * lists, then the two file indexes. Parse reads through Config's readers and stores both archive
 * lists with SetArchives. It does not reset the record, so it should be given a fresh one, with
 * `key` already set because the error messages print it.
 */
#include "base/log/crv/Record.h"
#include "kavo/Config.h"

namespace kavo {
namespace {

constexpr const char* kChannel = "CdnConfig";

bool Fail(const char* format, const Key& key, crv::log::SourcePlace where = crv::log::SourcePlace::current()) {
  crv::log::Record r(crv::log::LEVEL_ERROR, kChannel, format, where);
  AddKeyToLog(r, key).Emit();
  return false;
}

// The first value of a size key, when present.
bool FirstSize(const char* text, size_t length, const char* name, uint64_t& out) {
  std::vector<uint64_t> sizes;
  if (!Config::GetDecimalList(text, length, name, sizes)) return false;
  if (!sizes.empty()) out = sizes[0];
  return true;
}

}  // namespace

// Replaces one list as a whole. Null sizes or a zero count empty the size list, so it holds either
// nothing or one size per key. The arrays must not belong to the list being assigned.
void CdnConfig::SetArchives(const Key* keys, const uint64_t* sizes, uint32_t count, bool patch) {
  std::vector<Key>& list = patch ? patchArchives : archives;
  std::vector<uint64_t>& sizeList = patch ? patchArchiveIndexSizes : archiveIndexSizes;
  list.assign(keys, keys + count);
  if (sizes && count)
    sizeList.assign(sizes, sizes + count);
  else
    sizeList.clear();
}

bool CdnConfig::Parse(const char* text, size_t length) {
  std::vector<Key> keys;
  std::vector<uint64_t> sizes;
  if (!Config::GetKeyList(text, length, "archives", keys)) return false;
  if (keys.empty()) return Fail("no archives in CDN configuration '%s'", key);
  if (!Config::GetDecimalList(text, length, "archives-index-size", sizes)) return false;
  // The sizes may be left out altogether, but three keys with two sizes are refused.
  if (!sizes.empty() && sizes.size() != keys.size())
    return Fail("archive keys and sizes are mismatched in CDN configuration '%s'", key);
  SetArchives(keys.data(), sizes.empty() ? nullptr : sizes.data(), static_cast<uint32_t>(keys.size()), false);

  // GetKey gives 1 for a key, 0 when it is absent and -1 when it is malformed; absence clears the
  // group key.
  int r = Config::GetKey(text, length, "archive-group", archiveGroup);
  if (r == 0) archiveGroup = Key();
  if (r < 0) return Fail("'archive-group' key too long in CDN configuration '%s'", key);
  if (!FirstSize(text, length, "archive-group-index-size", archiveGroupIndexSize)) return false;

  if (!Config::GetKeyList(text, length, "patch-archives", keys)) return false;
  if (!keys.empty()) {
    if (!Config::GetDecimalList(text, length, "patch-archives-index-size", sizes)) return false;
    if (!sizes.empty() && sizes.size() != keys.size())
      return Fail("patch archive keys and sizes are mismatched in CDN configuration '%s'", key);
    SetArchives(keys.data(), sizes.empty() ? nullptr : sizes.data(), static_cast<uint32_t>(keys.size()), true);
    r = Config::GetKey(text, length, "patch-archive-group", patchArchiveGroup);
    if (r == 0) patchArchiveGroup = Key();
    if (r < 0) return Fail("'patch-archive-group' key too long in CDN configuration '%s'", key);
    if (!FirstSize(text, length, "patch-archive-group-index-size", patchArchiveGroupIndexSize)) return false;
  }

  // The index keys are read into a local first, so a key enters the record only once its size has
  // been read too.
  Key found;
  r = Config::GetKey(text, length, "file-index", found);
  if (r < 0) return Fail("'file-index' invalid in CDN configuration '%s'", key);
  if (r == 0) {
    fileIndex = Key();
  } else {
    // Unlike the archive sizes, this one is mandatory when its key is present; only the first
    // number is used.
    if (!Config::GetDecimalList(text, length, "file-index-size", sizes) || sizes.empty())
      return Fail("'file-index-size' invalid in CDN configuration '%s'", key);
    fileIndex = found;
    fileIndexSize = sizes[0];
  }

  r = Config::GetKey(text, length, "patch-file-index", found);
  if (r == 0) {
    patchFileIndex = Key();
    return true;
  }
  if (r < 0) return Fail("'patch-file-index' invalid in CDN configuration '%s'", key);
  if (!Config::GetDecimalList(text, length, "patch-file-index-size", sizes) || sizes.empty())
    return Fail("'patch-file-index-size' invalid in CDN configuration '%s'", key);
  patchFileIndex = found;
  patchFileIndexSize = sizes[0];
  return true;
}

}  // namespace kavo
