
/*
 * Fills a BuildConfig record from "key = value" text. Parse resets the record, validates the whole
 * text, then reads one group of keys after another through the list readers in Config, checking
 * each group's keys against its sizes. The first error ends it with false and may leave the record
 * partly filled; the record's own key is set last, on success.
 */
#include "base/log/crv/Record.h"
#include "kavo/Config.h"

namespace kavo {
namespace {

constexpr const char* kChannel = "BuildConfig";

// Returns false at every level, so an error can be logged and returned in one statement; the info
// and warning calls below drop the result and go on. The default for `where` is evaluated at each
// call, not here.
bool Fail(const char* format, const Key& key, int level = crv::log::LEVEL_ERROR,
          crv::log::SourcePlace where = crv::log::SourcePlace::current()) {
  crv::log::Record r(level, kChannel, format, where);
  AddKeyToLog(r, key).Emit();
  return false;
}

// Takes at most two keys and drops further ones; slots without a key keep what they held, which is
// the default after Parse's reset.
void TakeKeys(const std::vector<Key>& from, Key (&to)[2]) {
  for (size_t i = 0; i < 2 && i < from.size(); ++i) to[i] = from[i];
}

// Keeps the low 32 bits of each size: 4294967297 becomes 1.
void TakeSizes(const std::vector<uint64_t>& from, uint32_t (&to)[2]) {
  for (size_t i = 0; i < 2 && i < from.size(); ++i) to[i] = static_cast<uint32_t>(from[i]);
}

}  // namespace

bool BuildConfig::Parse(const char* text, size_t length, const Key& ownKey) {
  *this = BuildConfig();
  if (!Config::Validate(text, length)) return Fail("invalid build configuration '%s'", ownKey);

  std::vector<Key> keys;
  std::vector<uint64_t> sizes;
  // The reader has already logged a malformed list, so Parse returns without a second message. An
  // absent key gives true and an empty list.
  if (!Config::GetKeyList(text, length, "root", keys)) return false;
  if (keys.empty()) return Fail("missing 'root' key in build configuration '%s'", ownKey);
  root = keys[0];

  if (!Config::GetKeyList(text, length, "patch", keys)) return false;
  if (!keys.empty()) {
    TakeKeys(keys, patch);
    // A patch key makes its size mandatory. For download and install the sizes may be missing, but
    // when present their count must equal the number of keys, so sizes without keys fail.
    if (!Config::GetDecimalList(text, length, "patch-size", sizes)) return false;
    if (sizes.empty()) return Fail("missing 'patch-size' in build configuration '%s'", ownKey);
    TakeSizes(sizes, patchSize);
    if (sizes.size() != keys.size())
      return Fail("invalid combination with 'patch' and 'patch-size' in build configuration '%s'", ownKey);
    if (!Config::GetKeyList(text, length, "patch-config", keys)) return false;
    if (!keys.empty()) patchConfig = keys[0];
  }

  if (!Config::GetKeyList(text, length, "download", keys)) return false;
  TakeKeys(keys, download);
  if (!Config::GetDecimalList(text, length, "download-size", sizes)) return false;
  if (!sizes.empty()) {
    TakeSizes(sizes, downloadSize);
    if (sizes.size() != keys.size())
      return Fail("invalid combination with 'download' and 'download-size' in build configuration '%s'", ownKey);
  }

  if (!Config::GetKeyList(text, length, "partial-priority", keys)) return false;
  if (!keys.empty()) {
    partialPriority = keys[0];
  } else {
    CRV_LOG(crv::log::LEVEL_NOISE, kChannel, "No partial-priority manifest key found in build config.").Emit();
  }

  if (!Config::GetKeyList(text, length, "install", keys)) return false;
  TakeKeys(keys, install);
  if (!Config::GetDecimalList(text, length, "install-size", sizes)) return false;
  if (!sizes.empty()) {
    TakeSizes(sizes, installSize);
    if (sizes.size() != keys.size())
      return Fail("invalid combination with 'install' and 'install-size' in build configuration '%s'", ownKey);
  }

  if (!Config::GetKeyList(text, length, "encoding", keys)) return false;
  if (keys.empty()) {
    Fail("no 'encoding' key in build configuration '%s', selecting plain-data mode", ownKey, crv::log::LEVEL_INFO);
    plainDataMode = true;
  } else {
    if (keys.size() == 1)
      return Fail("unexpected number of 'encoding' keys in build configuration '%s' (should be exactly 2)", ownKey);
    TakeKeys(keys, encoding);
    if (!Config::GetDecimalList(text, length, "encoding-size", sizes)) return false;
    if (sizes.empty()) {
      Fail("missing encoding table sizes in build configuration '%s'", ownKey, crv::log::LEVEL_WARNING);
    } else {
      if (sizes.size() != keys.size())
        return Fail("'encoding' and 'encoding-size' are mismatched in build configuration '%s'", ownKey);
      TakeSizes(sizes, encodingSize);
      // The zero test sees the narrowed value, so a second size of 4294967296 is refused just like
      // 0.
      if (sizes.size() < 2 || encodingSize[1] == 0)
        return Fail("unexpected number of fields in 'encoding-size' in build configuration '%s' (should be exactly 2)",
                    ownKey);
    }
    // A malformed vfs-root value is logged by the reader and otherwise ignored.
    if (Config::GetKeyList(text, length, "vfs-root", keys) && !keys.empty()) {
      if (keys.size() < 2) {
        CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "invalid 'vfs-root'").Emit();
        return false;
      }
      // Two sizes are enough even if there are more keys; the two counts are not compared here.
      if (!Config::GetDecimalList(text, length, "vfs-root-size", sizes) || sizes.size() < 2) {
        CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "invalid 'vfs-root-size").Emit();
        return false;
      }
      TakeKeys(keys, vfsRoot);
      TakeSizes(sizes, vfsRootSize);
    }
  }
  key = ownKey;
  return true;
}

}  // namespace kavo
