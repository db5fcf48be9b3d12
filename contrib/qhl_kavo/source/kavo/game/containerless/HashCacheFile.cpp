/*
 * Stores and restores the process's MD5 cache as one self-checking file in the install folder. The
 * layout is an 8-byte magic, then for each entry a little-endian 4-byte key length, the key and
 * its 16-byte MD5, and last an MD5 of everything before it. Load checks the trailing digest before
 * it parses and hands the entries over in one call at the end, so a file that fails halfway adds
 * nothing. Save builds the same layout in memory and swaps it in by write, sync and rename.
 */
#include "kavo/game/containerless/HashCacheFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/file/Descriptor.h"
#include "base/string/LittleEndian.h"
#include "base/string/Path.h"
#include "kavo/BeneathFolder.h"
#include "kavo/encoding/Md5State.h"
#include "kavo/game/containerless/ContainerlessWork.h"

namespace kavo_ContainerlessUpdate {
namespace {

constexpr char kMagic[8] = {'Q', 'H', 'H', 'A', 'S', 'H', '1', '\n'};
constexpr size_t kDigest = 16;
// Far above any install's cache; a larger file is not read.
constexpr off_t kMaxFileSize = off_t{256} << 20;

using Corvanta::LittleEndian::Append32;
using Corvanta::LittleEndian::Load32;

}  // namespace

void HashCacheFile::Load(const std::string& installFolder) {
  // O_NONBLOCK keeps the open from hanging when a FIFO has this name; the S_ISREG test below then
  // turns it away.
  const int fd =
      kavo::BeneathFolder(installFolder).Open(Corvanta::Path::Join(installFolder, kName), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st;
  std::vector<uint8_t> bytes;
  // The minimum is 8 + 16 = 24 bytes, so the magic can be compared and the body length below
  // cannot underflow.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxFileSize &&
            st.st_size >= static_cast<off_t>(sizeof kMagic + kDigest);
  if (ok) {
    bytes.resize(static_cast<size_t>(st.st_size));
    for (size_t done = 0; ok && done < bytes.size();) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 means the file shrank after fstat; it counts as a failure, and the loop cannot
      // spin on it.
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  if (!ok || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return;
  const size_t body = bytes.size() - kDigest;
  uint8_t digest[kDigest];
  kavo::Md5State md5;
  md5.Update(bytes.data(), body);
  md5.Final(digest);
  if (std::memcmp(digest, bytes.data() + body, kDigest) != 0) return;
  std::vector<std::pair<std::string, kavo::Key>> entries;
  for (size_t at = sizeof kMagic; at < body;) {
    if (body - at < 4) return;
    const uint32_t length = Load32(bytes.data() + at);
    at += 4;
    // Subtracted rather than added, so a huge length cannot wrap around. With 30 bytes left, a key
    // of 14 leaves exactly 16 for the digest and passes; one of 15 fails.
    if (length > body - at || body - at - length < kDigest) return;
    entries.emplace_back(std::string(reinterpret_cast<const char*>(bytes.data() + at), length),
                         kavo::Key(bytes.data() + at + length, kDigest));
    at += length + kDigest;
  }
  kavo::AddCachedMD5s(installFolder, entries);
}

bool HashCacheFile::Save(const std::string& installFolder) {
  const kavo::BeneathFolder folder(installFolder);
  const std::vector<std::pair<std::string, kavo::Key>> entries = kavo::CurrentCachedMD5s(installFolder);
  if (entries.empty()) {
    // Nothing worth keeping: no file of ours is left in the folder.
    folder.Remove(Corvanta::Path::Join(installFolder, kName));
    return true;
  }
  std::string bytes(kMagic, sizeof kMagic);
  for (const auto& [relativeKey, md5] : entries) {
    // Load steps over a fixed 16 bytes after each key, so a digest of another size would misalign
    // every record behind it.
    if (md5.size != kDigest) continue;
    Append32(bytes, static_cast<uint32_t>(relativeKey.size()));
    bytes += relativeKey;
    bytes.append(reinterpret_cast<const char*>(md5.bytes), kDigest);
  }
  uint8_t digest[kDigest];
  kavo::Md5State md5;
  md5.Update(bytes.data(), bytes.size());
  md5.Final(digest);
  bytes.append(reinterpret_cast<const char*>(digest), kDigest);

  const std::string next = Corvanta::Path::Join(installFolder, kNewName);
  // Removed first: O_EXCL then creates a file of our own, never one a link or
  // a second name shares.
  folder.Remove(next);
  const int fd = folder.Open(next, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return false;
  bool ok = Corvanta::Fd::WriteAll(fd, bytes) && ::fsync(fd) == 0;
  // close comes first in the condition so that the descriptor is released even when the write or
  // the sync failed.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = folder.Rename(next, Corvanta::Path::Join(installFolder, kName));
  if (!ok) {
    folder.Remove(next);
    return false;
  }
  // The rename itself made durable.
  const int dir = ::open(installFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on false means only that durability is unconfirmed: the new file already has its
  // final name.
  if (dir < 0) return false;
  ok = ::fsync(dir) == 0;
  ::close(dir);
  return ok;
}

}  // namespace kavo_ContainerlessUpdate
