/*
 * Checks a least-recently-used tracker that keeps its shards and status in files, and the typed
 * accessors for config entries. The LRU tests make a temporary folder, fill in a settings value,
 * call Init and feed reads through Touch, then look at counters, sorted entries or saved files. An
 * LRU writes its state when it is destroyed, so tests that reopen a folder put the first object in
 * an inner block. Damaged files are written by hand before Init, which must then fail with a
 * logged message.
 */
#include "kavo/container/ContainerLRU.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "kavo/ConfigEntries.h"
#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/TempDir.h"

namespace kavo {
namespace {

// Packs the prefix with its high byte first, so MakeKey(0xa1b2c3d4, 7) starts with a1 b2 c3 d4 07.
// The fifth byte picks the shard in these tests; the last four are fixed filler.
Key MakeKey(uint32_t prefix, uint8_t fifth) {
  const uint8_t bytes[9] = {static_cast<uint8_t>(prefix >> 24),
                            static_cast<uint8_t>(prefix >> 16),
                            static_cast<uint8_t>(prefix >> 8),
                            static_cast<uint8_t>(prefix),
                            fifth,
                            1,
                            2,
                            3,
                            4};
  return Key(bytes, 9);
}

// The large size is 1 MiB. Records at least that big are recorded without sampling, so the tests
// that expect exact counts use sizes from 1 << 20 up.
ContainerLRUSettings Settings(const test::TempDir& dir, uint32_t shards, uint32_t table, const char* branch = "") {
  ContainerLRUSettings s;
  s.numShards = shards;
  s.tableSize = table;
  s.largeFileSize = 1 << 20;
  s.directory = dir.path();
  s.branch = branch;
  return s;
}

TEST(ContainerLRUTest, TracksOneShardPerRunAndMovesOnAfterActivity) {
  test::TempDir dir;
  // With four shards, the fifth bytes 7 and 4 select shards 7 mod 4 = 3 and 4 mod 4 = 0.
  const Key inShard3 = MakeKey(0xa1b2c3d4, 0x07), inShard0 = MakeKey(0x01020304, 0x04);
  {
    ContainerLRU lru(Settings(dir, 4, 100, "main"));
    ASSERT_EQ(lru.Init(false), E_SUCCESS);
    EXPECT_EQ(lru.GetShardIndex(), 0u);
    lru.Touch(inShard3, 5 << 20);
    EXPECT_EQ(lru.GetTotalEntries(), 0u) << "shard 3 is not tracked in this run";
    lru.Touch(inShard0, 5 << 20);
    EXPECT_EQ(lru.GetTotalEntries(), 1u);
    EXPECT_NE(lru.GetLastAccess(inShard0, 5 << 20), 0u);
    EXPECT_EQ(lru.GetLastAccess(inShard0, 4 << 20), 0u) << "size is part of the entry";
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "main/lru_status"));
  EXPECT_TRUE(std::filesystem::exists(dir / "main/lru_shard_0"));
  EXPECT_FALSE(std::filesystem::exists(dir / "lru_status")) << "the branch keeps its files apart";
  // Each run after one with updates moves to the next shard: 1, 2, then 3.
  for (uint32_t expected = 1; expected <= 3; ++expected) {
    ContainerLRU lru(Settings(dir, 4, 100, "main"));
    ASSERT_EQ(lru.Init(false), E_SUCCESS);
    ASSERT_EQ(lru.GetShardIndex(), expected);
    if (expected == 3) {
      lru.Touch(inShard3, 5 << 20);
      EXPECT_EQ(lru.GetTotalEntries(), 1u);
      // An entry keeps just the first four key bytes, so ToKey gives back a four-byte key and not
      // the nine bytes that went in.
      EXPECT_EQ(lru.GetShard(3)->Entries()[0].ToKey(), Key::FromHex("a1b2c3d4"));
    } else {
      // The fifth byte equals the tracked shard, so this touch counts as an update; without it the
      // next run would have no reason to move on.
      lru.Touch(MakeKey(expected, static_cast<uint8_t>(expected)), 2 << 20);
    }
  }
  // Init(true) loads all four shards instead of the tracked one, and the four runs left one entry
  // in each.
  ContainerLRU all(Settings(dir, 4, 100, "main"));
  ASSERT_EQ(all.Init(true), E_SUCCESS);
  EXPECT_EQ(all.GetTotalEntries(), 4u) << "every shard kept its entry on disk";
  EXPECT_NE(all.GetLastAccess(inShard0, 5 << 20), 0u);
}

TEST(ContainerLRUTest, SmallRecordsAreSampledBySize) {
  test::TempDir dir;
  // At most 8002 different entries are offered, so a table of 100000 cannot fill up and the counts
  // show sampling alone, without eviction.
  ContainerLRU lru(Settings(dir, 1, 100000));
  ASSERT_EQ(lru.Init(false), E_SUCCESS);
  LRUShard* shard = lru.GetShard(0);
  const Key known = MakeKey(0x11111111, 0);
  for (int i = 0; i < 100; ++i) lru.Touch(known, 1 << 20);
  EXPECT_EQ(shard->GetHits(), 100u) << "a large record is recorded on every read";
  const uint32_t before = shard->GetHits();
  for (int i = 0; i < 4000; ++i) lru.Touch(known, 1 << 19);
  // 4000 draws at one half have a standard deviation near 0.008, so the tolerance of 0.05 leaves
  // about six of them.
  const double half = (shard->GetHits() - before) / 4000.0;
  EXPECT_NEAR(half, 0.5, 0.05) << "half the large size: about half the reads";
  for (uint32_t i = 0; i < 8000; ++i) lru.Touch(MakeKey(0x20000000 + i, 0), 1 << 19);
  // The known key holds two entries, one for 1 << 20 and one for 1 << 19, because size is part of
  // an entry. They come off before the share of new keys is worked out.
  const double inserted = (lru.GetTotalEntries() - 2) / 8000.0;
  EXPECT_NEAR(inserted, 0.25, 0.03) << "and about a quarter of first sightings";
  EXPECT_EQ(lru.GetHits(), 100u + 4000 + 8000) << "the LRU counts every read of its shard";
}

TEST(ContainerLRUTest, AFullTableKeepsTheLargest) {
  test::TempDir dir;
  ContainerLRU lru(Settings(dir, 1, 3));
  ASSERT_EQ(lru.Init(false), E_SUCCESS);
  const uint32_t mb = 1 << 20;
  // Each prefix equals its size, which makes the survivors easy to tell apart, and the touches
  // come out of size order so that sorting is tested too.
  for (uint32_t size : {3 * mb, 1 * mb, 2 * mb}) lru.Touch(MakeKey(size, 0), size);
  lru.Touch(MakeKey(9, 0), mb - 1 + mb / 2);  // may or may not be sampled; smaller than all either way
  lru.Touch(MakeKey(4, 0), 4 * mb);
  lru.Touch(MakeKey(1, 0), 2 * mb);  // same size as one kept, lower prefix: now the smallest
  const LRUEntry* e = lru.GetShard(0)->Entries();
  ASSERT_EQ(lru.GetTotalEntries(), 3u);
  // Pairs of size and prefix, smallest first. The 2 MiB place stays with prefix 0x200000: the
  // later touch with prefix 1 has the same size but sorts below it, so the full table turns it
  // away.
  const std::pair<uint32_t, uint32_t> expected[] = {{2 * mb, 2 * mb}, {3 * mb, 3 * mb}, {4 * mb, 4}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(e[i].size, expected[i].first) << i;
    EXPECT_EQ(e[i].keyPrefix, expected[i].second) << i;
  }
}

TEST(ContainerLRUTest, PruneKeepsOnlyEntriesOfCleanKeysOfTheSameSize) {
  test::TempDir dir;
  ContainerLRU lru(Settings(dir, 1, 10));
  ASSERT_EQ(lru.Init(false), E_SUCCESS);
  for (uint32_t p : {1u, 2u, 3u, 4u}) lru.Touch(MakeKey(p, 0), 2 << 20);
  // Sorted keys: 1 kept; 2 with another size; 3 flagged; 4 absent.
  const Key keys[] = {MakeKey(1, 0), MakeKey(2, 0), MakeKey(3, 0), MakeKey(5, 0)};
  // Each info pairs a size with flags, in the order of the keys. Entry 2 goes because 3 << 20
  // differs from the recorded 2 << 20, entry 3 because its flags are not zero, and entry 4 because
  // no key matches it. Key 5 has no entry and gains none.
  const LRUKeyInfo infos[] = {{2 << 20, 0}, {3 << 20, 0}, {2 << 20, 1}, {2 << 20, 0}};
  uint8_t found[4] = {};
  EXPECT_TRUE(lru.Prune(keys, infos, found, 4));
  ASSERT_EQ(lru.GetTotalEntries(), 1u);
  EXPECT_EQ(lru.GetShard(0)->Entries()[0].keyPrefix, 1u);
  // The marks run parallel to the keys, and a 1 means that the key's entry was kept.
  EXPECT_EQ(std::vector<uint8_t>(found, found + 4), (std::vector<uint8_t>{1, 0, 0, 0}));
  // The result tells whether something was removed; the marks may be left out by passing null.
  EXPECT_FALSE(lru.Prune(keys, infos, nullptr, 4)) << "nothing left to remove";
}

// The header already ends in a newline, and one more makes the blank line that closes it. Entries
// follow as zero bytes, 12 to an entry.
std::string ShardFile(const std::string& header, size_t entryBytes) {
  return header + "\n" + std::string(entryBytes, '\0');
}

TEST(ContainerLRUTest, DamagedShardFilesAreRefused) {
  // The first case promises 10 entries, or 120 bytes, and brings 100. The count of 11 comes with
  // its full 132 bytes, so the table size of 10 rejects it and not a short file.
  const struct {
    std::string file;
    const char* message;
  } cases[] = {
      {ShardFile("# Shard file\nversion = 1\ncount = 10\nnum-hits = 0\nnum-updates = 0\n", 100),
       "truncated shard file"},
      {ShardFile("version = 2\ncount = 0\nnum-hits = 0\nnum-updates = 0\n", 0), "version mismatch in shard file"},
      {ShardFile("version = 1\ncount = 11\nnum-hits = 0\nnum-updates = 0\n", 132), "invalid entry count (11)"},
      {ShardFile("version = 1\ncount = x\nnum-hits = 0\nnum-updates = 0\n", 0), "invalid header in shard file"},
      {ShardFile("version = 1\nno equals sign\n", 0), "error in shard file"},
      {ShardFile("version = 1\ncount = 0\nnum-hits = 0\nnum-updates = 0\ntime = soon\n", 0),
       "invalid in time header of shard file"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    dir.WriteFile("lru_shard_0", c.file);
    ContainerLRU lru(Settings(dir, 1, 10));
    // The capture has to exist before Init, which is when the message is logged.
    test::LogCapture log;
    EXPECT_EQ(lru.Init(false), E_INTERNAL_DATA_ERROR) << c.message;
    EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "ContainerLRU", c.message)) << log.All();
  }
}

TEST(ContainerLRUTest, ShardFileSeedAndEntriesRoundTrip) {
  test::TempDir dir;
  std::string entries;
  for (uint32_t v : {5u, 7u, 100u}) {  // size 5, prefix 7, minute 100
    // Low byte first: 100 is stored as 64 00 00 00. The three words make one 12-byte entry.
    for (int i = 0; i < 4; ++i) entries.push_back(static_cast<char>(v >> (8 * i)));
  }
  dir.WriteFile("lru_shard_0",
                "# Shard file\r\nversion = 1\r\ncount = 1\r\nnum-hits = 4\r\nnum-updates = 0\r\n"
                "seed = 0\r\ntime = 2020-01-01T00:00:00Z\r\n\r\n" +
                    entries);
  {
    ContainerLRU lru(Settings(dir, 1, 10));
    ASSERT_EQ(lru.Init(false), E_SUCCESS);
    EXPECT_EQ(lru.GetShard(0)->GetSeed(), 1u) << "a zero seed becomes 1";
    EXPECT_EQ(lru.GetShard(0)->Entries()[0].lastAccess, 100u);
  }
  // Loading accepted CRLF line ends, while the saved header has plain LF, as the searches below
  // require.
  const std::string saved = dir.ReadFile("lru_shard_0");
  // The seed was 1 during the run and is stepped before it reaches the file: 1 * 48271 mod
  // 2147483647 = 48271.
  EXPECT_NE(saved.find("seed = 48271\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("num-hits = 4\n"), std::string::npos);
  EXPECT_NE(saved.find("time = 2020-01-01T00:00:00Z\n\n"), std::string::npos);
  EXPECT_EQ(saved.substr(saved.size() - 12), entries);
  // 2147483646 is -1 modulo 2147483647, so the result is 2147483647 - 48271 = 2147435376. A
  // product kept in 32 bits would give another value.
  EXPECT_EQ(LRUShard::NextSeed(2147483646u), 2147435376u) << "no overflow at the top of the range";
}

TEST(ContainerLRUTest, StatusFileValuesAreCheckedAndBounded) {
  // 1073741824 is 2^30, so it passes the power-of-two check and reaches the size limit. With 4
  // shards the valid indexes are 0 to 3, which makes 4 the first one out of bounds.
  const struct {
    const char* status;
    const char* message;
  } cases[] = {
      {"version = 1\nnum-shards = 3\n", "number of shards (3) is not a power of 2"},
      {"version = 1\nnum-shards = 0\n", "number of shards (0) is not a power of 2"},
      {"version = 1\nnum-shards = 1073741824\n", "number of shards (1073741824) is too large"},
      {"version = 1\ntable-size = 4000000000\n", "table size (4000000000) is too large"},
      {"version = 1\nnum-shards = 4\nshard-index = 4\n", "shard index (4) out of bounds"},
      {"version = 2\n", "version mismatch in status file"},
      {"version = 1\ntime = never\n", "invalid time status file"},
      {"version = 1\nreset-time = later\n", "invalid reset time status file"},
      {"version = 1\njunk\n", "error in status file"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    dir.WriteFile("lru_status", std::string("# LRU status\n") + c.status);
    ContainerLRU lru(Settings(dir, 1, 10));
    test::LogCapture log;
    EXPECT_EQ(lru.Init(false), E_INTERNAL_DATA_ERROR) << c.message;
    EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "ContainerLRU", c.message)) << log.All();
  }
  // Values a status file holds replace the settings; too-large settings are bounded.
  test::TempDir dir;
  dir.WriteFile("lru_status",
                "version = 1\r\nnum-shards = 8\r\ntable-size = 50\r\nshard-index = 5\r\nnum-hits = 9\r\n");
  ContainerLRU lru(Settings(dir, 2, 10));
  ASSERT_EQ(lru.Init(false), E_SUCCESS);
  EXPECT_EQ(lru.GetNumShards(), 8u);
  EXPECT_EQ(lru.GetTableSize(), 50u);
  EXPECT_EQ(lru.GetShardIndex(), 5u);
  EXPECT_EQ(lru.GetHits(), 9u);
  test::TempDir other;
  // Settings are bounded in the constructor, without an error and before Init; the same excess in
  // a status file makes Init fail.
  ContainerLRU bounded(Settings(other, 1u << 20, 0xffffffffu));
  EXPECT_EQ(bounded.GetNumShards(), ContainerLRU::kMaxShards);
  EXPECT_EQ(bounded.GetTableSize(), ContainerLRU::kMaxTableSize);
  // A shard count that is no power of two is rounded down, here from 6 to 4.
  EXPECT_EQ(ContainerLRU(Settings(other, 6, 1)).GetNumShards(), 4u);
}

// Another process saving at the same moment still writes its temporary file
// while this one saves: each must write its own, or the other's late bytes
// land in the status file that this one has just renamed into place.
TEST(ContainerLRUTest, ASaveIsNotDamagedByAnotherSaveInProgress) {
  test::TempDir dir;
  ContainerLRU lru(Settings(dir, 4, 10));
  ASSERT_EQ(lru.Init(false), E_SUCCESS);
  ASSERT_EQ(lru.SaveStatus(), E_SUCCESS);
  // The other saver opened what a fixed temporary name would be.
  const int other = ::open((dir / "lru_status.tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(other, 0);
  ASSERT_EQ(lru.SaveStatus(), E_SUCCESS);
  // A rename keeps the open file behind the name, so if the save had used this temporary name,
  // these 16 bytes would now go into lru_status itself.
  ASSERT_EQ(::write(other, "version = 9\njunk", 16), 16);
  ::close(other);
  EXPECT_EQ(dir.ReadFile("lru_status").find("junk"), std::string::npos);
  // Loading is the stricter check, because a status file that began with version 9 would be
  // refused.
  ContainerLRU again(Settings(dir, 4, 10));
  EXPECT_EQ(again.Init(false), E_SUCCESS);
}

TEST(ContainerLRUTest, ReadsFromManyThreads) {
  test::TempDir dir;
  ContainerLRU lru(Settings(dir, 1, 64));
  ASSERT_EQ(lru.Init(false), E_SUCCESS);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Four threads offer 100 different entries each, 400 for 64 places, so threads evict while
      // others insert. Sizes start at 1 << 20, so no read is sampled out and the hit count must be
      // exactly 4 * 2000.
      for (uint32_t i = 0; i < 2000; ++i) lru.Touch(MakeKey(t * 10000 + i % 100, 0), (1 << 20) + i % 100);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(lru.GetHits(), 8000u);
  EXPECT_EQ(lru.GetTotalEntries(), 64u);
  const LRUEntry* e = lru.GetShard(0)->Entries();
  for (int i = 1; i < 64; ++i) EXPECT_LE(e[i - 1].size, e[i].size) << "kept sorted";
}

TEST(ConfigAccessorsTest, TypedValues) {
  ConfigEntries entries;
  // 4294967295 is the largest uint32_t and the next value is one too many; -5 fits just the signed
  // accessor.
  ASSERT_TRUE(entries.ParseLine("n = 4294967295 4294967296 -5 x"));
  // Both limits of int32_t and the first value past each. 2147483648 still fits uint32_t, and a
  // lone minus sign is no number.
  ASSERT_TRUE(entries.ParseLine("i = -2147483648 2147483647 2147483648 -2147483649 - 12"));
  const struct {
    const char* name;
    uint32_t index;
    bool uintOk;
    uint32_t uintValue;
    bool intOk;
    int32_t intValue;
  } cases[] = {
      {"n", 0, true, 4294967295u, false, 0},
      {"n", 1, false, 0, false, 0},
      {"n", 2, false, 0, true, -5},
      {"n", 3, false, 0, false, 0},
      {"n", 4, false, 0, false, 0},
      {"i", 0, false, 0, true, INT32_MIN},
      {"i", 1, true, 2147483647u, true, INT32_MAX},
      {"i", 2, true, 2147483648u, false, 0},
      {"i", 3, false, 0, false, 0},
      {"i", 4, false, 0, false, 0},
      {"i", 5, true, 12, true, 12},
      {"missing", 0, false, 0, false, 0},
  };
  for (const auto& c : cases) {
    uint32_t u = 0;
    int32_t i = 0;
    EXPECT_EQ(GetConfigUInt(entries, c.name, &u, c.index), c.uintOk) << c.name << c.index;
    // The output is compared on success alone, so the zeros in the failing rows say nothing about
    // what a failed call leaves there.
    if (c.uintOk) {
      EXPECT_EQ(u, c.uintValue);
    }
    EXPECT_EQ(GetConfigInt(entries, c.name, &i, c.index), c.intOk) << c.name << c.index;
    if (c.intOk) {
      EXPECT_EQ(i, c.intValue);
    }
  }
  std::string s;
  EXPECT_TRUE(GetConfigString(entries, "n", &s, 3));
  EXPECT_EQ(s, "x");
  EXPECT_FALSE(GetConfigString(entries, "n", &s, 4));
}

}  // namespace
}  // namespace kavo
