#pragma once

// Builds block-encoded objects straight from the byte layout, independently of
// the production encoder, so that decoder tests check the format itself.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kavo/encoding/CoreTypes.h"

namespace kavo::testing {

using Bytes = std::string;

Bytes Md5Of(const Bytes& data);
Key KeyOf(const Bytes& md5);

Bytes BlockN(const Bytes& plain);
Bytes BlockZ(const Bytes& plain, int level = 6);
// LZ4 stream of linked blocks of 1 << shift bytes.
Bytes Block4(const Bytes& plain, int shift = 16);
Bytes BlockF(const Bytes& nestedObject);
// Encrypts `plainBlock` (itself a block, mode byte first) under `key`.
Bytes BlockE(const Bytes& keyName, const Bytes& iv, char cipher, const Bytes& key, uint32_t blockIndex,
             const Bytes& plainBlock);

struct Block {
  Bytes encoded;
  uint32_t decodedSize;
};
Bytes ObjectWithTable(const std::vector<Block>& blocks);
Bytes Tableless(const Bytes& block);
// E-key of an object by the format's rules.
Key EKeyOf(const Bytes& object);

// Independent ciphers for the builder: RC4 from its definition, Salsa20 through libsodium.
void Rc4Xor(const Bytes& key, size_t drop, Bytes& data);
void Salsa20XorSodium(const Bytes& key, const uint8_t nonce[8], uint64_t offset, Bytes& data);

class MapKeyService : public IKeyService {
 public:
  void Add(const Bytes& name, const Bytes& key) { keys_[name] = key; }
  size_t GetKey(const void* id, size_t idSize, void* out, size_t capacity, uint32_t) override;
  int GetKind() override { return 0; }

 private:
  std::map<Bytes, Bytes> keys_;
};

Bytes RandomBytes(size_t n, uint32_t seed);
Bytes CompressibleBytes(size_t n, uint32_t seed);

}  // namespace kavo::testing
