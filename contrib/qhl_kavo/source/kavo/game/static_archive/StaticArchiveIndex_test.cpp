/*
 * Checks StaticArchiveIndex against index bytes that IndexBuilder lays out separately. Entries()
 * makes numbered entries whose key, size and offset can be worked out again from the number, and
 * the resulting bytes are loaded from memory through Loaded() or from a file in a temporary
 * directory. Damage is done to single bytes at known places, and the error code tells a bad footer
 * or TOC (E_NOT_AVAILABLE) from a bad block (E_DATA_ERROR). The writer is checked the other way
 * round, by comparing its file with the builder's bytes.
 */
#include "kavo/static_archive/StaticArchiveIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "kavo/Path.h"
#include "kavo/encoding/PangolinKey.h"
#include "kavo/game/static_archive/testsupport/IndexBuilder.h"
#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/TempDir.h"

namespace kavo {
namespace {

using test::IndexBuilder;
using test::TestKey;

// Passes the length along with the data, because generated keys are raw bytes and may contain
// zeros.
Key K(const std::string& bytes) { return Key(bytes.data(), bytes.size()); }

// Entry i gets size 100 + i and offset 1000 * i, so a test can work out the expected span from i
// alone. With more than 4 offset bytes, 1 << 33 is added to each offset, so an index that dropped
// the fifth byte would return wrong spans.
IndexBuilder Entries(uint32_t count, uint32_t keySize = 16, uint32_t offsetBytes = 4) {
  IndexBuilder b;
  b.keySize = keySize;
  b.offsetBytes = offsetBytes;
  for (uint32_t i = 0; i < count; ++i)
    b.entries.push_back({TestKey(i), 100 + i, 1000ull * i + (offsetBytes > 4 ? 1ull << 33 : 0)});
  return b;
}

// The name OpenFile looks for inside a directory, and the one GetIndexPath must produce.
std::string IndexName(const Key& key) { return key.ToHexString() + ".index"; }

// Loads with the key computed from these same bytes, so a damaged block gets past the key check
// and can be tested by itself. The index is returned even when loading failed; callers look at the
// error or at IsOpen() first.
Corvanta::Lock::RefPtr<StaticArchiveIndex> Loaded(const std::string& bytes, Error* error = nullptr) {
  Corvanta::Lock::RefPtr<StaticArchiveIndex> index(new StaticArchiveIndex);
  Error e = index->LoadFromCopy(bytes.data(), bytes.size(), IndexBuilder::IndexKey(bytes));
  if (error) *error = e;
  return index;
}

// Entries are 16 + 4 + 5 = 25 bytes, so 163 fit in a 4096-byte block and 1000 entries take seven
// blocks, the last one holding 22.
TEST(StaticArchiveIndexTest, FindsEveryEntryOfAnIndexOpenedByKey) {
  test::TempDir dir;
  IndexBuilder b = Entries(1000, 16, 5);
  std::string bytes = b.Build();
  Key indexKey = IndexBuilder::IndexKey(bytes);
  dir.WriteFile(IndexName(indexKey), bytes);

  Corvanta::Lock::RefPtr<StaticArchiveIndex> index(new StaticArchiveIndex);
  ASSERT_EQ(index->OpenFile(dir.path().c_str(), indexKey), E_SUCCESS);
  EXPECT_EQ(index->GetEntryCount(), 1000u);
  EXPECT_EQ(index->GetEntriesPerBlock(), 4096u / 25);
  EXPECT_EQ(index->GetBlockCount(), (1000u + 163) / 164);
  EXPECT_EQ(index->GetOffsetBytes(), 5u);
  for (uint32_t i = 0; i < 1000; ++i) {
    FileSpan span;
    Key found;
    ASSERT_EQ(index->Find(span, K(TestKey(i)), &found), E_SUCCESS) << i;
    EXPECT_EQ(span, (FileSpan{1000ull * i + (1ull << 33), 100 + i}));
    EXPECT_EQ(found, K(TestKey(i)));
  }
  // Three ways to miss: a key within the format but absent, a key above the last one in the TOC,
  // which belongs to no block, and a key shorter than the index's own, which is an error of format
  // and not a plain miss.
  FileSpan span;
  EXPECT_EQ(index->Find(span, K(TestKey(5000)), nullptr), E_NOT_FOUND);
  EXPECT_EQ(index->Find(span, K(std::string(16, '\xff')), nullptr), E_NOT_FOUND) << "above the last TOC key";
  EXPECT_EQ(index->Find(span, K(TestKey(1, 8)), nullptr), E_INVALID_KEY_FORMAT);
  EXPECT_EQ(index->VerifyAllBlocks(), E_SUCCESS);
}

// A 16-byte request is compared with the stored keys on their 9 bytes only, and the key handed
// back is the stored 9-byte one, not the requested one.
TEST(StaticArchiveIndexTest, ShortIndexKeysMatchOnTheirLength) {
  IndexBuilder b = Entries(50, 9);
  Corvanta::Lock::RefPtr<StaticArchiveIndex> index = Loaded(b.Build());
  ASSERT_TRUE(index->IsOpen());
  FileSpan span;
  Key found;
  ASSERT_EQ(index->Find(span, K(TestKey(7)), &found), E_SUCCESS);
  EXPECT_EQ(span, (FileSpan{7000, 107}));
  EXPECT_EQ(found, K(TestKey(7).substr(0, 9)));
}

// With no entries there are no blocks and no TOC, which leaves an 8-byte hash and the 20-byte
// footer: 28 bytes.
TEST(StaticArchiveIndexTest, AnEmptyIndexOpensAndFindsNothing) {
  IndexBuilder b;
  std::string bytes = b.Build();
  ASSERT_EQ(bytes.size(), 28u);
  Error e;
  Corvanta::Lock::RefPtr<StaticArchiveIndex> index = Loaded(bytes, &e);
  ASSERT_EQ(e, E_SUCCESS);
  FileSpan span;
  EXPECT_EQ(index->Find(span, K(TestKey(1)), nullptr), E_NOT_FOUND);
  EXPECT_EQ(index->GetBlockCount(), 0u);

  // 24 to 35 bytes are read whole: the hash may use only what is before the footer.
  b.hashSize = 4;
  bytes = b.Build();
  ASSERT_EQ(bytes.size(), 24u);
  EXPECT_EQ(Loaded(bytes, &e)->IsOpen(), true);
  b.hashSize = 5;
  // Dropping the first byte leaves 4 bytes before the footer while the footer still claims 5, so
  // reading the hash would start before the data.
  bytes = b.Build().substr(1);  // 24 bytes whose footer claims a 5-byte hash
  test::TempDir dir;
  dir.WriteFile("short.index", bytes);
  index = Corvanta::Lock::RefPtr<StaticArchiveIndex>(new StaticArchiveIndex);
  EXPECT_EQ(index->OpenPath((dir / "short.index").c_str()), E_NOT_AVAILABLE);
}

// Each case damages a valid index; the footer checksum is made right again
// unless the case is about the checksum.
TEST(StaticArchiveIndexTest, RefusesFootersThatDoNotDescribeTheFile) {
  // The footer is the last 20 bytes, so a distance of 20 from the end is its byte 0 and a distance
  // of 12 is the lowest byte of the entry count.
  struct Case {
    const char* name;
    size_t at;  // from the end
    char value;
    bool fixChecksum;
  };
  // The entry count case turns 300 (0x12C) into 355 (0x163). At 24 bytes an entry, 170 fit in a
  // block, so 355 entries would need three blocks where the file has two, and the sizes no longer
  // agree.
  const Case cases[] = {
      {"version", 20, 2, true},
      {"checksum", 3, 0x55, false},
      {"block size 0", 17, 0, true},
      {"offset width 9", 16, 9, true},
      {"size width 9", 15, 9, true},
      {"key size 0", 14, 0, true},
      {"key size 24", 14, 24, true},
      {"hash size 17", 13, 17, true},
      {"entry count", 12, 99, true},
      {"block size 8 KiB", 17, 8, true},
      {"offset width 8+ shift", 16, 64, true},
  };
  std::string good = Entries(300).Build();
  test::TempDir dir;
  for (const Case& c : cases) {
    std::string bytes = good;
    bytes[bytes.size() - c.at] = c.value;
    if (c.fixChecksum) IndexBuilder::FixFooterChecksum(bytes);
    Corvanta::Lock::RefPtr<StaticArchiveIndex> index(new StaticArchiveIndex);
    // The key is that of the undamaged index, so the changed footer also disagrees with the key
    // here; the OpenPath call below does without that help.
    EXPECT_EQ(index->LoadFromCopy(bytes.data(), bytes.size(), IndexBuilder::IndexKey(good)), E_NOT_AVAILABLE) << c.name;
    EXPECT_FALSE(index->IsOpen()) << c.name;
    // Without a key only the footer's own checks and the sizes stand.
    dir.WriteFile("bad.index", bytes);
    EXPECT_EQ(index->OpenPath((dir / "bad.index").c_str()), E_NOT_AVAILABLE) << c.name;
  }
  // One byte less than the 24-byte index that the empty-index test opens.
  std::string shorter = good.substr(0, 23);
  Corvanta::Lock::RefPtr<StaticArchiveIndex> index(new StaticArchiveIndex);
  EXPECT_EQ(index->LoadFromCopy(shorter.data(), shorter.size(), IndexBuilder::IndexKey(good)), E_NOT_AVAILABLE);
}

// The index key covers the TOC hash and the footer, and the TOC hash covers the TOC. A changed
// hash therefore fails against the key, and without a key it still fails against the TOC content.
TEST(StaticArchiveIndexTest, TheTocHashIsCheckedByKeyAndByContent) {
  test::TempDir dir;
  std::string bytes = Entries(300).Build();
  Key key = IndexBuilder::IndexKey(bytes);
  bytes[bytes.size() - 21] ^= 1;  // last byte of the TOC hash
  dir.WriteFile(IndexName(key), bytes);
  Corvanta::Lock::RefPtr<StaticArchiveIndex> index(new StaticArchiveIndex);
  EXPECT_EQ(index->OpenFile(dir.path().c_str(), key), E_NOT_AVAILABLE);
  EXPECT_EQ(index->OpenPath((dir / IndexName(key)).c_str()), E_NOT_AVAILABLE);
  std::string tocByte = Entries(300).Build();
  // 300 entries fill two blocks, so the TOC starts at 2 * 4096. The hash and footer are untouched
  // and the key still matches; only hashing the TOC again can find this change.
  tocByte[2 * 4096 + 3] ^= 1;  // a TOC key byte
  EXPECT_EQ(StaticArchiveIndex::VerifyBuffer(tocByte.data(), tocByte.size(), key), E_NOT_AVAILABLE);
}

// Opening succeeds although a block is damaged, because block hashes are compared when a block is
// loaded. 500 entries at 170 a block give three blocks, the last with 160 entries.
TEST(StaticArchiveIndexTest, AFlippedBlockByteFailsOnlyThatBlock) {
  std::string bytes = Entries(500).Build();
  bytes[4096 + 4000] ^= 0x40;  // in the zero fill of block 1
  Corvanta::Lock::RefPtr<StaticArchiveIndex> index = Loaded(bytes);
  ASSERT_TRUE(index->IsOpen());
  ASSERT_EQ(index->GetBlockCount(), 3u);
  std::vector<uint8_t> block(4096);
  EXPECT_EQ(index->LoadBlock(0, block.data()), E_SUCCESS);
  EXPECT_EQ(index->LoadBlock(1, block.data()), E_DATA_ERROR);
  EXPECT_EQ(index->LoadBlock(2, block.data()), E_SUCCESS);
  EXPECT_EQ(index->VerifyAllBlocks(), E_DATA_ERROR);
  // Verifying a whole buffer reaches the blocks too, and reports E_DATA_ERROR where a bad TOC
  // gives E_NOT_AVAILABLE.
  EXPECT_EQ(StaticArchiveIndex::VerifyBuffer(bytes.data(), bytes.size(), IndexBuilder::IndexKey(bytes)), E_DATA_ERROR);
  std::vector<FileSpan> spans(170);
  std::vector<Key> keys(170);
  // A block that fails its hash yields a count of 0 instead of an error code, so callers of
  // ReadBlockEntries have to check the count.
  EXPECT_EQ(index->ReadBlockEntries(1, spans.data(), keys.data()), 0u);
  EXPECT_EQ(index->ReadBlockEntries(2, spans.data(), keys.data()), 500u - 2 * 170);
}

// The call succeeds even though the keys from 2001 to 2097 are absent; a miss shows only as an
// empty span at that key's position.
TEST(StaticArchiveIndexTest, FindManyAnswersInRequestOrder) {
  Corvanta::Lock::RefPtr<StaticArchiveIndex> index = Loaded(Entries(2000).Build());
  std::vector<uint32_t> asked;
  for (uint32_t i = 0; i < 2100; i += 3) asked.push_back(i);  // those from 2000 on are absent
  asked.push_back(9);                                         // asked twice: answered once
  // The fixed seed keeps the order repeatable, while the shuffle makes sure the answers cannot be
  // right merely because the requests came sorted.
  std::shuffle(asked.begin(), asked.end(), std::mt19937(7));
  std::vector<Key> keys;
  for (uint32_t n : asked) keys.push_back(K(TestKey(n)));
  std::vector<FileSpan> spans(keys.size());
  ASSERT_EQ(index->FindMany(spans.data(), keys.data(), keys.size()), E_SUCCESS);
  int nines = 0;
  for (size_t i = 0; i < asked.size(); ++i) {
    // 9 is in the list twice, once from the loop and once added by hand. Exactly one of the two
    // positions must hold its span; which one is left open, so they are counted and not compared
    // one by one.
    if (asked[i] == 9) {
      nines += spans[i] == FileSpan{9000, 109};
      continue;
    }
    FileSpan expected = asked[i] < 2000 ? FileSpan{1000ull * asked[i], 100 + asked[i]} : FileSpan{};
    EXPECT_EQ(spans[i], expected) << asked[i];
  }
  EXPECT_EQ(nines, 1);
  EXPECT_EQ(index->FindMany(nullptr, nullptr, 0), E_SUCCESS);
}

// Entries are 9 + 4 + 5 = 18 bytes, so 227 fit in a block and 777 need four. The file must equal
// the builder's bytes exactly, and the returned key must be the one computed from them.
TEST(StaticArchiveIndexTest, TheWriterLaysOutWhatTheLayoutDescribes) {
  IndexBuilder b = Entries(777, 9, 5);
  std::vector<Key> keys;
  std::vector<FileSpan> spans;
  for (const auto& e : b.entries) {
    keys.push_back(K(e.key));  // 16-byte keys, written as their first 9
    spans.push_back({e.offset, e.size});
  }
  ArchiveIndexWriteParams p;
  p.offsetBytes = 5;
  p.keySize = 9;
  p.entryCount = 777;
  p.keys = keys.data();
  p.spans = spans.data();
  test::TempDir dir;
  Key written;
  ASSERT_EQ(StaticArchiveIndex::Write(p, (dir / "a").c_str(), &written), E_SUCCESS);
  // The builder gets the keys already cut to 9 bytes, so it sorts on just the bytes that are
  // stored.
  b.entries.clear();
  for (size_t i = 0; i < keys.size(); ++i)
    b.entries.push_back({TestKey(i).substr(0, 9), spans[i].size, spans[i].offset});
  std::string expected = b.Build();
  EXPECT_TRUE(dir.ReadFile("a") == expected);
  EXPECT_EQ(written, IndexBuilder::IndexKey(expected));

  // The same entries in another order, and without a file: the same key.
  std::reverse(keys.begin(), keys.end());
  // Keys and spans are parallel arrays and must be reversed together, or each key would be paired
  // with another entry's span.
  std::reverse(spans.begin(), spans.end());
  Key again;
  ASSERT_EQ(StaticArchiveIndex::Write(p, (dir / "b").c_str(), &again), E_SUCCESS);
  EXPECT_TRUE(dir.ReadFile("b") == expected);
  Key keyOnly;
  // A null path computes the key without writing a file.
  ASSERT_EQ(StaticArchiveIndex::Write(p, nullptr, &keyOnly), E_SUCCESS);
  EXPECT_EQ(keyOnly, written);

  Corvanta::Lock::RefPtr<StaticArchiveIndex> index(new StaticArchiveIndex);
  ASSERT_EQ(index->OpenPath((dir / "b").c_str()), E_SUCCESS);
  EXPECT_EQ(index->VerifyAllBlocks(), E_SUCCESS);
}

// Encryption leaves the length and the key unchanged, so neither one tells an encrypted index from
// a plain one.
TEST(StaticArchiveIndexTest, AnEncryptedIndexDecryptsToThePlainOne) {
  std::vector<Key> keys;
  std::vector<FileSpan> spans;
  for (uint32_t i = 0; i < 400; ++i) {
    keys.push_back(K(TestKey(i)));
    spans.push_back({i * 10ull, 10});
  }
  ArchiveIndexWriteParams p;
  p.entryCount = 400;
  p.keys = keys.data();
  p.spans = spans.data();
  test::TempDir dir;
  Key plainKey, cipherKey;
  ASSERT_EQ(StaticArchiveIndex::Write(p, (dir / "plain").c_str(), &plainKey), E_SUCCESS);
  for (int i = 0; i < 32; ++i) p.pangolinKey[i] = static_cast<uint8_t>(i * 7 + 1);
  p.pangolinKeyLength = 32;
  p.nonceKey = K(TestKey(99));
  ASSERT_EQ(StaticArchiveIndex::Write(p, (dir / "cipher").c_str(), &cipherKey), E_SUCCESS);
  EXPECT_EQ(cipherKey, plainKey) << "hashes and key are over the plaintext";
  std::string cipher = dir.ReadFile("cipher"), plain = dir.ReadFile("plain");
  ASSERT_EQ(cipher.size(), plain.size());
  EXPECT_NE(cipher, plain);
  PangolinKey pk;
  pk.Set(p.pangolinKey, 32);
  // Decrypting the whole file in one call from offset 0 must undo what the writer encrypted piece
  // by piece, which holds only if each piece was encrypted at its own file offset.
  ASSERT_TRUE(pk.Decrypt(reinterpret_cast<uint8_t*>(cipher.data()), p.nonceKey, 0, cipher.size()));
  EXPECT_TRUE(cipher == plain);
}

// Each case has one bad argument. A 7-byte nonce is refused even without a Pangolin key, and a
// Pangolin key is refused without a nonce.
TEST(StaticArchiveIndexTest, WriterRefusesBadKeysAndWidths) {
  Key key = K(TestKey(1));
  FileSpan span{1, 2};
  struct Case {
    const char* name;
    uint32_t pangolinLength;
    size_t nonceSize;
    uint32_t keySize;
    uint32_t offsetBytes;
  };
  const Case cases[] = {
      {"pangolin 20", 20, 16, 16, 4}, {"nonce 7", 0, 7, 16, 4},  {"pangolin, no nonce", 16, 0, 16, 4},
      {"key size 0", 0, 0, 0, 4},     {"offset 9", 0, 0, 16, 9},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps the message of the first case from being found in later
    // ones; it must appear for length 20 and for no other.
    test::LogCapture log;
    ArchiveIndexWriteParams p;
    p.entryCount = 1;
    p.keys = &key;
    p.spans = &span;
    p.pangolinKeyLength = c.pangolinLength;
    p.nonceKey = K(TestKey(2, static_cast<uint32_t>(c.nonceSize)));
    p.keySize = c.keySize;
    p.offsetBytes = c.offsetBytes;
    EXPECT_EQ(StaticArchiveIndex::Write(p, nullptr, nullptr), E_INVALID_ARGUMENT) << c.name;
    EXPECT_EQ(log.Contains("invalid pangolin key size 20"), c.pangolinLength == 20) << c.name;
  }
  // Default parameters pass the argument checks, so the error comes from creating the file.
  ArchiveIndexWriteParams p;
  EXPECT_EQ(StaticArchiveIndex::Write(p, "/nonexistent-dir/x.index", nullptr), E_IO_ERROR);
}

// One index object goes through failed opens, a failed load and then a good one, so a failure must
// leave it fit for another attempt.
TEST(StaticArchiveIndexTest, OpeningChecksTheKeyAndTheFile) {
  test::TempDir dir;
  std::string bytes = Entries(10).Build();
  Key key = IndexBuilder::IndexKey(bytes);
  Corvanta::Lock::RefPtr<StaticArchiveIndex> index(new StaticArchiveIndex);
  EXPECT_EQ(index->OpenFile(dir.path().c_str(), key), E_NOT_FOUND);
  {
    test::LogCapture log;
    EXPECT_EQ(index->OpenFile(dir.path().c_str(), K(TestKey(1, 9))), E_INVALID_ARGUMENT);
    EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "StaticArchiveIndex",
                        "Failed to load the index file - " + K(TestKey(1, 9)).ToHexString()));
  }
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[bytes.size()]);
  std::memcpy(buffer.get(), bytes.data(), bytes.size());
  // The buffer is given up whether or not loading succeeds, so it has to be allocated and filled
  // again before the second try.
  EXPECT_EQ(index->LoadFromBuffer(buffer, bytes.size(), K(TestKey(3))), E_NOT_AVAILABLE);
  EXPECT_EQ(buffer, nullptr) << "the index owns the buffer also when it fails";
  buffer.reset(new uint8_t[bytes.size()]);
  std::memcpy(buffer.get(), bytes.data(), bytes.size());
  EXPECT_EQ(index->LoadFromBuffer(buffer, bytes.size(), key), E_SUCCESS);
  EXPECT_EQ(buffer, nullptr);
  FileSpan span;
  EXPECT_EQ(index->Find(span, K(TestKey(4)), nullptr), E_SUCCESS);

  char path[kMaxNativePath + 1];
  ASSERT_TRUE(StaticArchiveIndex::GetIndexPath(path, "/a/b", key));
  EXPECT_EQ(std::string(path), "/a/b/" + IndexName(key));
  // An empty key and a 17-byte key both give no path.
  EXPECT_FALSE(StaticArchiveIndex::GetIndexPath(path, "/a/b", Key()));
  EXPECT_FALSE(StaticArchiveIndex::GetIndexPath(path, "/a/b", K(TestKey(1, 17))));
  dir.WriteFile(IndexName(key), bytes);
  EXPECT_EQ(StaticArchiveIndex::VerifyFile((dir / IndexName(key)).c_str()), E_SUCCESS);
  // After Reset a lookup reports E_NOT_AVAILABLE, which keeps a closed index apart from a key that
  // was not found.
  index->Reset();
  EXPECT_EQ(index->Find(span, K(TestKey(4)), nullptr), E_NOT_AVAILABLE);
}

// The threads share one index without a lock. Thread t takes the entries t, t + 4, t + 8 and so
// on, so together they look up each of the 3000 entries once.
TEST(StaticArchiveIndexTest, LookupsRunOnSeveralThreadsAtOnce) {
  test::TempDir dir;
  std::string bytes = Entries(3000).Build();
  dir.WriteFile("i.index", bytes);
  Corvanta::Lock::RefPtr<StaticArchiveIndex> index(new StaticArchiveIndex);
  ASSERT_EQ(index->OpenPath((dir / "i.index").c_str()), E_SUCCESS);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (uint32_t i = t; i < 3000; i += 4) {
        FileSpan span;
        if (index->Find(span, K(TestKey(i)), nullptr) != E_SUCCESS || span.size != 100 + i) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kavo
