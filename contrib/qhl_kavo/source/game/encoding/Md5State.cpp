/*
 * Runs OpenSSL's MD5 on a context kept in the object's own ctx_ storage; the assertion below fails
 * the build if MD5_CTX outgrows 96 bytes.
 */
#include "kavo/encoding/Md5State.h"

#include "game/encoding/internal/Md5.h"

namespace kavo {

static_assert(sizeof(MD5_CTX) <= 96, "MD5 context does not fit");

Md5State::Md5State() { Reset(); }
void Md5State::Reset() { MD5_Init(reinterpret_cast<MD5_CTX*>(ctx_)); }
void Md5State::Update(const void* data, size_t length) {
  if (length) MD5_Update(reinterpret_cast<MD5_CTX*>(ctx_), data, length);
}
void Md5State::Final(uint8_t out[16]) { MD5_Final(out, reinterpret_cast<MD5_CTX*>(ctx_)); }

}  // namespace kavo
