/*
 * Assembles encoded objects for tests from their byte layout. The block functions each put a mode
 * byte before a payload; ObjectWithTable or Tableless then wraps finished blocks, and EKeyOf
 * derives the key from the result. Encrypted blocks are made by wrapping a block that already has
 * its own mode byte. The data generators are seeded, so equal arguments give equal bytes.
 */
#include "kavo/game/encoding/testsupport/KvbeBuilder.h"

#include "base/string/BigEndian.h"

#include <lz4.h>
#include <sodium.h>
#include <zlib.h>

#include <cstring>
#include <random>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

namespace kavo::testing {

Bytes Md5Of(const Bytes& data) {
  uint8_t d[16];
  MD5(reinterpret_cast<const uint8_t*>(data.data()), data.size(), d);
  return Bytes(reinterpret_cast<char*>(d), 16);
}

Key KeyOf(const Bytes& md5) { return Key(md5.data(), md5.size()); }

Bytes BlockN(const Bytes& plain) { return "N" + plain; }

Bytes BlockZ(const Bytes& plain, int level) {
  // compressBound is the worst case; compress2 overwrites n with the real length, to which the
  // buffer is then cut.
  uLongf n = compressBound(plain.size());
  Bytes out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<const Bytef*>(plain.data()), plain.size(), level);
  out.resize(n);
  return "Z" + out;
}

// Writes an 11-byte header (mode, a byte of 1, the plain size in eight big-endian bytes, the
// shift) and then the compressed blocks with no lengths between them. At shift 16, 100000 bytes
// become blocks of 65536 and 34464.
Bytes Block4(const Bytes& plain, int shift) {
  Bytes out = "4";
  out += char(1);
  uint64_t total = plain.size();
  for (int i = 7; i >= 0; --i) out += char(total >> (8 * i));
  out += char(shift);
  size_t block = size_t{1} << shift;
  LZ4_stream_t* s = LZ4_createStream();
  // Input stays in place, so every block may refer back into the ones before.
  Bytes buf(size_t(LZ4_compressBound(int(block))), '\0');
  for (size_t pos = 0; pos < plain.size(); pos += block) {
    int n = int(std::min(block, plain.size() - pos));
    int r = LZ4_compress_fast_continue(s, plain.data() + pos, &buf[0], n, int(buf.size()), 1);
    out.append(buf.data(), size_t(r));
  }
  LZ4_freeStream(s);
  return out;
}

Bytes BlockF(const Bytes& nested) { return "F" + nested; }

// XORs data in place with the RC4 keystream after discarding its first `drop` bytes. The key must
// not be empty, since its size is used as a divisor; a second call with the same arguments
// restores the data.
void Rc4Xor(const Bytes& key, size_t drop, Bytes& data) {
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = uint8_t(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + uint8_t(key[size_t(i) % key.size()])) & 255;
    std::swap(s[i], s[j]);
  }
  int i = 0, j = 0;
  for (size_t k = 0; k < drop + data.size(); ++k) {
    i = (i + 1) & 255;
    j = (j + s[i]) & 255;
    std::swap(s[i], s[j]);
    if (k >= drop) data[k - drop] = char(uint8_t(data[k - drop]) ^ s[(s[i] + s[j]) & 255]);
  }
}

void Salsa20XorSodium(const Bytes& key, const uint8_t nonce[8], uint64_t offset, Bytes& data) {
  // libsodium takes 256-bit keys only; a 128-bit key is checked elsewhere.
  Bytes buf(offset % 64, '\0');
  // Padding in front lines the data up with a 64-byte block: offset 150 gives 22 filler bytes and
  // starts at block 2, since 128 + 22 = 150. The filler is cut off again afterwards.
  buf += data;
  crypto_stream_salsa20_xor_ic(reinterpret_cast<uint8_t*>(&buf[0]), reinterpret_cast<const uint8_t*>(buf.data()),
                               buf.size(), nonce, offset / 64, reinterpret_cast<const uint8_t*>(key.data()));
  data = buf.substr(offset % 64);
}

// Salsa20 with a 128-bit key from the published core, for the builder only.
static void Salsa20Xor128(const Bytes& key, const uint8_t nonce[8], Bytes& data) {
  auto ld = [](const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  };
  auto rotl = [](uint32_t v, int n) { return v << n | v >> (32 - n); };
  const uint8_t* k = reinterpret_cast<const uint8_t*>(key.data());
  const uint8_t* tau = reinterpret_cast<const uint8_t*>("expand 16-byte k");
  for (uint64_t block = 0; block * 64 < data.size(); ++block) {
    // The 16-byte key fills both key halves of the state, words 1 to 4 and 11 to 14; words 8 and 9
    // carry the block counter, low word first.
    uint32_t in[16] = {ld(tau),     ld(k),     ld(k + 4),     ld(k + 8),       ld(k + 12),
                       ld(tau + 4), ld(nonce), ld(nonce + 4), uint32_t(block), uint32_t(block >> 32),
                       ld(tau + 8), ld(k),     ld(k + 4),     ld(k + 8),       ld(k + 12),
                       ld(tau + 12)};
    uint32_t x[16];
    std::memcpy(x, in, sizeof x);
    // Each pass does two of the twenty rounds, first down the columns and then along the rows.
    for (int r = 0; r < 20; r += 2) {
      x[4] ^= rotl(x[0] + x[12], 7);
      x[8] ^= rotl(x[4] + x[0], 9);
      x[12] ^= rotl(x[8] + x[4], 13);
      x[0] ^= rotl(x[12] + x[8], 18);
      x[9] ^= rotl(x[5] + x[1], 7);
      x[13] ^= rotl(x[9] + x[5], 9);
      x[1] ^= rotl(x[13] + x[9], 13);
      x[5] ^= rotl(x[1] + x[13], 18);
      x[14] ^= rotl(x[10] + x[6], 7);
      x[2] ^= rotl(x[14] + x[10], 9);
      x[6] ^= rotl(x[2] + x[14], 13);
      x[10] ^= rotl(x[6] + x[2], 18);
      x[3] ^= rotl(x[15] + x[11], 7);
      x[7] ^= rotl(x[3] + x[15], 9);
      x[11] ^= rotl(x[7] + x[3], 13);
      x[15] ^= rotl(x[11] + x[7], 18);
      x[1] ^= rotl(x[0] + x[3], 7);
      x[2] ^= rotl(x[1] + x[0], 9);
      x[3] ^= rotl(x[2] + x[1], 13);
      x[0] ^= rotl(x[3] + x[2], 18);
      x[6] ^= rotl(x[5] + x[4], 7);
      x[7] ^= rotl(x[6] + x[5], 9);
      x[4] ^= rotl(x[7] + x[6], 13);
      x[5] ^= rotl(x[4] + x[7], 18);
      x[11] ^= rotl(x[10] + x[9], 7);
      x[8] ^= rotl(x[11] + x[10], 9);
      x[9] ^= rotl(x[8] + x[11], 13);
      x[10] ^= rotl(x[9] + x[8], 18);
      x[12] ^= rotl(x[15] + x[14], 7);
      x[13] ^= rotl(x[12] + x[15], 9);
      x[14] ^= rotl(x[13] + x[12], 13);
      x[15] ^= rotl(x[14] + x[13], 18);
    }
    for (int i = 0; i < 16; ++i) {
      uint32_t v = x[i] + in[i];
      for (int b = 0; b < 4; ++b) {
        size_t pos = size_t(block * 64 + 4 * i + b);
        // The last block may be partial: for 70 bytes, block 1 changes only positions 64 to 69.
        if (pos < data.size()) data[pos] = char(uint8_t(data[pos]) ^ uint8_t(v >> (8 * b)));
      }
    }
  }
}

// The header stays in the clear and only the inner block is encrypted. Name and iv lengths take
// one byte each, so neither may exceed 255.
Bytes BlockE(const Bytes& keyName, const Bytes& iv, char cipher, const Bytes& key, uint32_t blockIndex,
             const Bytes& plainBlock) {
  Bytes header = "E";
  header += char(keyName.size());
  header += keyName;
  header += char(iv.size());
  header += iv;
  header += cipher;
  Bytes body = plainBlock;
  if (cipher == 'S') {
    uint8_t nonce[8] = {};
    std::memcpy(nonce, iv.data(), std::min<size_t>(iv.size(), 8));
    // Mixing in the block index, low byte first, gives blocks with the same key and iv different
    // keystreams: index 1 turns a first nonce byte of 0x10 into 0x11.
    for (int i = 0; i < 4; ++i) nonce[i] ^= uint8_t(blockIndex >> (8 * i));
    Bytes k16 = key.substr(0, 16);
    Salsa20Xor128(k16, nonce, body);
  } else {
    // The RC4 key is the MD5 of 28 bytes: four zeros, the index in big-endian order, up to four iv
    // bytes and up to sixteen key bytes. Index 258 puts 00 00 01 02 at offsets 4 to 7.
    Bytes material(28, '\0');
    for (int i = 0; i < 4; ++i) material[7 - i] = char(blockIndex >> (8 * i));
    std::memcpy(&material[8], iv.data(), std::min<size_t>(iv.size(), 4));
    std::memcpy(&material[12], key.data(), std::min<size_t>(key.size(), 16));
    Rc4Xor(Md5Of(material), 768, body);
  }
  return header + body;
}

Bytes ObjectWithTable(const std::vector<Block>& blocks) {
  Bytes h = "KVBE";
  // The stored size covers the whole header including the magic, so it is also where the first
  // block starts: 108 for four blocks.
  Corvanta::BigEndian::Append(h, uint32_t(12 + 24 * blocks.size()), 4);
  h += char(0x0F);
  // The count takes three bytes, high byte first: 300 blocks give 00 01 2C.
  h += char(blocks.size() >> 16);
  h += char(blocks.size() >> 8);
  h += char(blocks.size());
  Bytes body;
  for (const Block& b : blocks) {
    Corvanta::BigEndian::Append(h, uint32_t(b.encoded.size()), 4);
    Corvanta::BigEndian::Append(h, b.decodedSize, 4);
    // The hash covers the block as stored, mode byte included, so it can be checked without
    // decoding or a decryption key.
    h += Md5Of(b.encoded);
    body += b.encoded;
  }
  return h + body;
}

// The length 8 is passed because the literal contains zero bytes, at which a plain conversion
// would stop. The four zeros are the header size that marks an object without a table.
Bytes Tableless(const Bytes& block) { return Bytes("KVBE\0\0\0\0", 8) + block; }

Key EKeyOf(const Bytes& object) {
  // Each char goes through uint8_t, as a signed one of 0x80 or more would smear ones over the
  // higher bytes. The object must hold at least eight bytes.
  uint32_t hsize = uint32_t(uint8_t(object[4])) << 24 | uint32_t(uint8_t(object[5])) << 16 |
                   uint32_t(uint8_t(object[6])) << 8 | uint8_t(object[7]);
  // With a table only the header is hashed, which covers the blocks through their stored hashes;
  // with size 0 the whole object is.
  return KeyOf(Md5Of(hsize ? object.substr(0, hsize) : object));
}

// Returns the key's full size even when out is null or capacity cuts the copy short, and 0 for an
// unknown name.
size_t MapKeyService::GetKey(const void* id, size_t idSize, void* out, size_t capacity, uint32_t) {
  auto it = keys_.find(Bytes(static_cast<const char*>(id), idSize));
  if (it == keys_.end()) return 0;
  if (out) std::memcpy(out, it->second.data(), std::min(capacity, it->second.size()));
  return it->second.size();
}

Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n, '\0');
  for (auto& c : b) c = char(rng());
  return b;
}

// Strings together words from a short list, so the repeats compress well, and trims the last word
// to give exactly n bytes.
Bytes CompressibleBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "kavo ", "quill ", "haven\n", "0123 "};
  Bytes b;
  while (b.size() < n) b += words[rng() % 8];
  b.resize(n);
  return b;
}

}  // namespace kavo::testing
