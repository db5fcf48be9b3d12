/*
 * Runs an incremental MD5 inside the object's own ctx_ storage; construction already resets it, so
 * Update can follow at once.
 */
#include "kavo/encoding/Md5State.h"

#include "base/hash/MD5.h"

namespace kavo {

static_assert(sizeof(Corvanta::Hash::MD5Context) <= 96, "MD5 context does not fit the space the header keeps for it");

namespace {
Corvanta::Hash::MD5Context* Context(void* storage) { return static_cast<Corvanta::Hash::MD5Context*>(storage); }
}  // namespace

Md5State::Md5State() { Reset(); }
void Md5State::Reset() { Corvanta::Hash::MD5Init(Context(ctx_)); }
void Md5State::Update(const void* data, size_t length) {
  // Empty input stops here, so data may be null when length is 0.
  if (length) Corvanta::Hash::MD5Update(Context(ctx_), data, length);
}
void Md5State::Final(uint8_t out[16]) { Corvanta::Hash::MD5Final(Context(ctx_), out); }

}  // namespace kavo
