/*
 * Checks the decrypting handler against an in-memory object that counts the writes reaching it.
 * One encrypted object serves the whole test: a read from its middle, a refused write, a key too
 * short for a nonce, and creation with bad parameters.
 */
#include "kavo/encoding/PangolinHandler.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/lock/RefPtr.h"
#include "kavo/game/encoding/internal/Log.h"
#include "kavo/game/encoding/testsupport/KvbeBuilder.h"

namespace kavo {
namespace {

using testing::Bytes;

// Serves one stored object by span.
class StoredObject : public IQueryHandler {
 public:
  explicit StoredObject(Bytes data) : data_(std::move(data)) {}
  QueryResult Query(const QueryParams& p) override {
    QueryResult r;
    ++queries;
    if (p.kind & QA_WRITE_DATA) {
      writes++;
      return r;
    }
    // Clamps the read to the stored size: offset 490 and size 77 on 500 bytes give end 500 and 10
    // bytes.
    uint64_t end = std::min<uint64_t>(data_.size(), p.span.offset + p.span.size);
    r.bytes = end > p.span.offset ? end - p.span.offset : 0;
    if (p.data) std::memcpy(p.data, data_.data() + p.span.offset, size_t(r.bytes));
    return r;
  }
  int queries = 0;
  int writes = 0;

 private:
  Bytes data_;
};

TEST(PangolinHandlerTest, DecryptsReadsAtTheirOffsetAndRefusesWrites) {
  Bytes key = testing::RandomBytes(16, 1), plain = testing::RandomBytes(500, 2);
  Bytes nonceKey = testing::RandomBytes(16, 3);
  Key k(nonceKey.data(), 16);
  Bytes cipher = plain;
  PangolinKey pk;
  pk.Set(reinterpret_cast<const uint8_t*>(key.data()), 16);
  // Salsa20 XORs a keystream into the data, so decrypting the plain bytes produces the ciphertext.
  pk.Decrypt(reinterpret_cast<uint8_t*>(&cipher[0]), k, 0, cipher.size());

  // The raw pointer stays usable for reading the counters because inner holds a reference.
  auto* store = new StoredObject(cipher);
  Corvanta::Lock::RefPtr<IQueryHandler> inner(store);
  Error err;
  auto h = Corvanta::Lock::RefPtr<IQueryHandler>::Adopt(
      CreatePangolinHandler({reinterpret_cast<const uint8_t*>(key.data()), 16, inner.Get()}, &err));
  ASSERT_EQ(E_SUCCESS, err);

  Bytes out(77, '\0');
  QueryParams q;
  q.kind = QA_READ_DATA;
  q.key = k;
  // Covers bytes 61 to 137, which touch three 64-byte blocks: 3 bytes of the first, 64 of the
  // second and 10 of the third.
  q.span = {61, 77};
  q.data = &out[0];
  QueryResult r = h->Query(q);
  EXPECT_EQ(E_SUCCESS, r.error);
  EXPECT_EQ(plain.substr(61, 77), out);

  q.kind = QA_WRITE_DATA;
  EXPECT_EQ(E_UNSUPPORTED_QUERY_TYPE, h->Query(q).error);
  EXPECT_EQ(0, store->writes);

  encoding::SetLogObserverForTesting([](int, const char*, const std::string&) {});
  q.kind = QA_READ_DATA;
  // Four bytes cannot supply the 8-byte nonce.
  q.key = Key(nonceKey.data(), 4);
  EXPECT_EQ(E_INVALID_ARGUMENT, h->Query(q).error);
  encoding::SetLogObserverForTesting(nullptr);

  for (size_t bad : {size_t(0), size_t(15), size_t(24)}) {
    EXPECT_EQ(nullptr, CreatePangolinHandler({reinterpret_cast<const uint8_t*>(key.data()), bad, inner.Get()}, &err));
    EXPECT_EQ(E_INVALID_ARGUMENT, err);
  }
  EXPECT_EQ(nullptr, CreatePangolinHandler({reinterpret_cast<const uint8_t*>(key.data()), 16, nullptr}, &err));
}

}  // namespace
}  // namespace kavo
