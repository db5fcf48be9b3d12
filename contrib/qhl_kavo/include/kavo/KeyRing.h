#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <vector>

#include "kavo/Error.h"
#include "kavo/IKeyService.h"
#include "kavo/Key.h"

namespace kavo {

// Decryption keys by key id, read from keyring text ("key-<id hex> = <value
// hex>" lines). Ids it does not hold are asked of the parent service. Filled
// once, then only read: it has no lock.
class KeyRing : public IKeyService {
 public:
  struct Pair {
    Key id;
    Key value;
  };

  static constexpr size_t kMinIdSize = 4;
  static constexpr size_t kMaxIdSize = 16;
  static constexpr size_t kMaxValueSize = 16;

  explicit KeyRing(IKeyService* parent = nullptr) : parent_(parent) {}

  size_t GetKey(const void* id, size_t idSize, void* buffer, size_t capacity, uint32_t flags) override;
  int GetKind() override { return 3; }

  bool AddKey(const Key& id, const Key& value);
  bool AddRawKey(const void* id, size_t idSize, const void* value, size_t valueSize);
  // A duplicate id with the same value is accepted once; with another value refused.
  bool Insert(const Pair& pair);

  // Keys read before a failure stay in the ring.
  Error ParseText(const char* text, int64_t length);
  Error LoadFile(const char* path, const Key* verificationKey);
  // With a verification key, every id must be the HMAC-MD5 of its value.
  Error ParseStream(std::istream& in, const Key* verificationKey);
  void Format(std::ostream& out) const;
  // Written owner-only under a temporary name, then renamed into place.
  Error SaveFile(const char* path) const;

  // One line; true with empty id and value for blank and comment lines.
  static bool ParseLine(const char* line, size_t length, Key& id, Key& value);
  // The first n (4..16) bytes of HMAC-MD5(verificationKey, value).
  static Key ComputeKeyId(int n, const Key& value, const Key& verificationKey);

  void SetParent(IKeyService* parent) { parent_ = parent; }
  const std::vector<Pair>& Pairs() const { return pairs_; }

 private:
  Error AddParsed(const Key& id, const Key& value, const Key* verificationKey);

  std::vector<Pair> pairs_;
  IKeyService* parent_;
};

// The key of an id from a service (16 bytes at most); E_NOT_FOUND when it has none.
Error FetchServiceKey(IKeyService* service, const Key& id, Key& out, uint32_t flags);

}  // namespace kavo
