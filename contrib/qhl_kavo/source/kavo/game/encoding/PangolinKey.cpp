/*
 * Holds a 16 or 32 byte Salsa20 key and fills it from a checked key file or from hex text. Both
 * routes validate their input before calling Set, which aborts on other lengths. Decrypt builds a
 * fresh cipher for each call, so it keeps no stream position between calls.
 */
#include "kavo/encoding/PangolinKey.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kavo/encoding/Salsa20.h"
#include "kavo/game/encoding/internal/Log.h"
#include "kavo/game/encoding/internal/Md5.h"

namespace kavo {

namespace {
constexpr const char* kChannel = "PangolinKey";
constexpr size_t kCheckSize = 4;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

PangolinKey& PangolinKey::operator=(const PangolinKey& other) {
  if (this != &other) {
    std::memcpy(key_, other.key_, sizeof key_);
    length_ = other.length_;
  }
  return *this;
}

void PangolinKey::Set(const uint8_t* bytes, size_t length) {
  if (length != 16 && length != 32) std::abort();
  Clear();
  std::memcpy(key_, bytes, length);
  length_ = uint32_t(length);
}

void PangolinKey::Clear() {
  // Writing through volatile keeps the compiler from dropping the zeroing as dead stores.
  volatile uint8_t* k = key_;
  for (size_t i = 0; i < sizeof key_; ++i) k[i] = 0;
  length_ = 0;
}

bool PangolinKey::Decrypt(uint8_t* buffer, const Key& nonceKey, uint64_t offset, size_t length) const {
  size_t n = encoding::KeyLength(nonceKey);
  // Returns before the buffer is touched, so on failure the caller still has its original bytes.
  if (!length_ || n < 8) return false;
  Salsa20 salsa;
  // SetKey counts in bits: 16 bytes become 128 and 32 become 256.
  salsa.SetKey(key_, 8 * length_);
  salsa.SetNonce(encoding::KeyBytes(nonceKey) + n - 8);
  salsa.ProcessAt(buffer, offset, length);
  return true;
}

Error LoadPangolinKey(const std::string& name, const std::string& directory, PangolinKey& key) {
  using encoding::Log;
  // An empty name means no key and counts as success; the failure paths below leave the caller's
  // key as it was.
  if (name.empty()) {
    key.Clear();
    return E_SUCCESS;
  }
  std::string path = directory;
  if (path.empty() || (path.back() != '/' && path.back() != '\\')) path += '/';
  path += name + ".pk";

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Log(encoding::kLogError, kChannel, "Failed to open Pangolin Key - %s", {path});
    return E_INVALID_PANGOLINKEY;
  }
  // Larger than the longest valid file, so an oversized one shows up in the length check: 37 bytes
  // read as 37, not as a valid 36.
  uint8_t buf[64];
  ssize_t got;
  do {
    got = ::read(fd, buf, sizeof buf);
  } while (got < 0 && errno == EAGAIN);
  ::close(fd);
  if (got != 20 && got != 36) {
    Log(encoding::kLogError, kChannel, "Unsupported Pangolin Key - %s: length %d", {path, long(got)});
    return E_INVALID_PANGOLINKEY;
  }
  // The file is the key followed by the first 4 bytes of its MD5, so 20 bytes hold a 16-byte key
  // and 36 hold a 32-byte one.
  size_t keyLength = size_t(got) - kCheckSize;
  uint8_t digest[16];
  encoding::Md5::Digest(digest, buf, keyLength);
  if (std::memcmp(digest, buf + keyLength, kCheckSize) != 0) {
    Log(encoding::kLogError, kChannel, "Broken Pangolin Key - %s", {path});
    std::memset(buf, 0, sizeof buf);
    return E_INVALID_PANGOLINKEY;
  }
  key.Set(buf, keyLength);
  std::memset(buf, 0, sizeof buf);
  return E_SUCCESS;
}

PangolinKey ParsePangolinKeyHex(const std::string& text) {
  PangolinKey key;
  // Malformed text is not reported: the caller gets the key as default-constructed.
  if (text.empty() || text.size() % 2 || (text.size() != 32 && text.size() != 64)) return key;
  uint8_t bytes[32];
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return key;
    // Two digits make one byte: "1f" gives 1 << 4 | 15 = 31.
    bytes[i / 2] = uint8_t(hi << 4 | lo);
  }
  key.Set(bytes, text.size() / 2);
  std::memset(bytes, 0, sizeof bytes);
  return key;
}

}  // namespace kavo
