/*
 * Sends items of several sizes through an in-memory handler: each is written, read back, compared
 * and decoded, then damaged by one bit to see decoding fail. The last item stays in the store,
 * where the span checks use it as the known key next to one that was never written.
 */
#include "kavo/encoding/ItemUtilities.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "base/lock/RefPtr.h"
#include "kavo/game/encoding/testsupport/KvbeBuilder.h"

namespace kavo {
namespace {

using testing::Bytes;

class MemoryStore : public IResidentHandler {
 public:
  QueryResult Query(const QueryParams& q) override {
    QueryResult r;
    std::string name(reinterpret_cast<const char*>(q.key.Data()), q.key.Size());
    // A write replaces the whole item and takes no notice of the span's offset.
    if (q.kind & QA_WRITE_DATA) {
      items[name] = Bytes(static_cast<const char*>(q.data), size_t(q.span.size));
      r.bytes = q.span.size;
      return r;
    }
    auto it = items.find(name);
    if (it == items.end()) {
      r.error = E_NOT_FOUND;
      return r;
    }
    // size is the full item length even when fewer bytes are copied, which is how the reader
    // learns that a second read is needed. A 200000-byte item asked for 131072 bytes reports both
    // numbers. The offset must lie within the item.
    r.size = it->second.size();
    uint64_t end = std::min<uint64_t>(it->second.size(), q.span.offset + q.span.size);
    r.bytes = end - q.span.offset;
    std::memcpy(q.data, it->second.data() + q.span.offset, size_t(r.bytes));
    return r;
  }
  Error GetResidentSpans(const Key& key, const FileSpan&, bool, FileSpan* out, uint32_t capacity,
                         uint32_t* count) override {
    if (!items.count(std::string(reinterpret_cast<const char*>(key.Data()), key.Size()))) return E_NOT_FOUND;
    *count = 20;  // more than the first array holds
    // Fills only what fits but reports 20, so the collector must come back with a larger array.
    for (uint32_t i = 0; i < capacity && i < 20; ++i) out[i] = {i * 10u, 5};
    return E_SUCCESS;
  }
  std::map<std::string, Bytes> items;
};

TEST(ItemUtilitiesTest, WriteReadDecodeAcrossTheFirstReadSize) {
  auto* store = new MemoryStore;
  // Keeps a reference for the whole test, since the raw pointer is used throughout.
  Corvanta::Lock::RefPtr<IQueryHandler> hold(store);
  // These are plain sizes; ReadItemToBuffer picks its branch by the size of the encoded object.
  for (size_t size : {size_t(10), size_t(100000), size_t(131072), size_t(300000)}) {
    Bytes plain = testing::CompressibleBytes(size, 5);
    Bytes object = testing::ObjectWithTable({{testing::BlockZ(plain), uint32_t(size)}});
    Key k("item", 4);
    ASSERT_EQ(E_SUCCESS, WriteItemFromBuffer(reinterpret_cast<const uint8_t*>(object.data()), object.size(), k, store));
    std::vector<uint8_t> read;
    uint64_t n = 0;
    ASSERT_EQ(E_SUCCESS, ReadItemToBuffer(k, &read, &n, store));
    EXPECT_EQ(object.size(), n);
    EXPECT_TRUE(Bytes(read.begin(), read.end()) == object);
    std::vector<uint8_t> decoded;
    uint64_t dn = 0;
    EXPECT_EQ(E_SUCCESS, DecodeItemToBuffer(read.data(), read.size(), testing::EKeyOf(object), &decoded, &dn, nullptr));
    EXPECT_TRUE(Bytes(decoded.begin(), decoded.end()) == plain);
    // The key still comes from the undamaged object, so the flipped bit must surface as
    // E_DATA_ERROR.
    read[read.size() - 1] ^= 1;
    EXPECT_EQ(E_DATA_ERROR,
              DecodeItemToBuffer(read.data(), read.size(), testing::EKeyOf(object), &decoded, &dn, nullptr));
  }
  std::vector<FileSpan> spans;
  EXPECT_EQ(E_SUCCESS, CollectResidentSpans(store, Key("item", 4), 1000, true, &spans));
  EXPECT_EQ(20u, spans.size());
  EXPECT_EQ(E_SUCCESS, CollectResidentSpans(store, Key("none", 4), 1000, false, &spans));
  ASSERT_EQ(1u, spans.size());
  EXPECT_EQ((FileSpan{0, 1000}), spans[0]);
}

}  // namespace
}  // namespace kavo
