#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace crv::log {
class Record;
}

namespace kavo {

// A short binary identifier: content keys, encoding keys, keyring ids. The
// bytes past `size` are always zero, so a key copies and compares as a whole.
struct Key {
  static constexpr size_t kMaxSize = 23;
  // Hex runs longer than this are refused (one short of two full keys).
  static constexpr size_t kMaxHexDigits = 47;

  uint8_t size = 0;
  uint8_t bytes[kMaxSize] = {};

  Key() = default;
  // Aborts when size exceeds kMaxSize: only a caller that ignores the type's
  // limit reaches that.
  Key(const void* data, size_t size);
  explicit Key(std::span<const uint8_t> data) : Key(data.data(), data.size()) {}

  // No size check: callers that take a size from outside input check it
  // against their own format's limit first.
  void Assign(const void* data, size_t size);

  // The key of a whole hex text of 1 to 47 digits (even count), else the empty key.
  static Key FromHex(const char* text);
  // Decodes the leading even run of 1..47 hex digits (at most maxLength
  // characters) into `key`, touching only the new bytes. Returns the run
  // length, or 0 leaving the key unchanged.
  static int ParseHexPrefix(Key& key, const char* text, size_t maxLength);

  // 2 x size lower-case hex digits and a NUL; 48 bytes always suffice.
  char* ToHex(char* buffer) const;
  // Hex of as many whole bytes as fit, always NUL-terminated within length.
  char* ToHexBounded(char* buffer, size_t length) const;
  // "xx/yy/" + hex; returns the full length 2 x size + 6 whatever was written.
  int ToCdnPath(char* buffer, size_t length) const;
  int CdnPathLength() const { return 2 * size + 6; }

  std::string ToHexString() const;

  bool IsEmpty() const { return size == 0; }
  const uint8_t* Data() const { return bytes; }
  size_t Size() const { return size; }
};

// Shorter keys sort before longer keys that begin with them.
bool operator<(const Key& a, const Key& b);
bool operator==(const Key& a, const Key& b);
inline bool operator!=(const Key& a, const Key& b) { return !(a == b); }

struct KeyLess {
  bool operator()(const Key& a, const Key& b) const { return a < b; }
};

void AppendKeyHex(std::string& out, const Key& key);
// Adds the lower-case hex of the key as a string argument.
crv::log::Record& AddKeyToLog(crv::log::Record& record, const Key& key);

}  // namespace kavo
