/*
 * Exercises the multi-process container index through its public interface, and looks at bucket
 * versions, the shared block and the free space table where the interface does not show enough.
 * Each test works in a temporary folder, opens one or more index objects on it and destroys them
 * again, often reopening to see what reached the files. Other processes are forked children that
 * report through their exit code, and some are killed on purpose. The usual proof of consistency
 * is to enumerate all keys, compare their number and check that no two spans overlap.
 */
#include "kavo/game/container/MultiProcessIndex.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavo/container/ContainerIndex.h"
#include "kavo/testsupport/KillAtCall.h"
#include "kavo/testsupport/TempDir.h"

namespace kavo {
namespace {

// 2^38 bytes. With the 30 segment bits passed at creation that makes 2^8 = 256 segments of 1 GiB,
// so a segment number fits the uint8_t the segment callback receives.
constexpr uint64_t kMaxSize = uint64_t{1} << 38;

// Different pairs of i and tag give different keys, because each has its own bytes: i fills bytes
// 0 to 3 and tag byte 4. Tests use the tag to keep the keys of several writers apart.
ContainerKey KeyOf(uint32_t i, uint8_t tag = 0) {
  ContainerKey key;
  std::memcpy(key.bytes, &i, 4);
  key.bytes[4] = tag;
  key.bytes[5] = 0x77;
  return key;
}

// Keys whose bytes XOR to one value all land in one bucket, so that its
// update section fills and is merged while others work on it.
ContainerKey OneBucketKey(uint32_t i, uint8_t tag) {
  ContainerKey key = KeyOf(i, tag);
  // Cancels bytes 0 to 4, so i and tag no longer influence the XOR. For i = 5 and tag = 1 the
  // bytes 5 and 1 XOR to 4, byte 6 becomes 4, and the three together give 0.
  key.bytes[6] = key.bytes[0] ^ key.bytes[1] ^ key.bytes[2] ^ key.bytes[3] ^ key.bytes[4];
  return key;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Runs body in a child process; its exit code (or 128 + signal).
template <class Body>
pid_t Spawn(Body body) {
  // The child leaves through _exit, which skips exit handlers and does not flush stdio buffers
  // inherited from the parent. A failed expectation inside the child would not reach the parent's
  // test result, so bodies return a different nonzero code for each failure instead.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}
int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by SIGKILL, signal 9, gives 137, which none of the small codes returned by the
  // bodies can be mistaken for.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class MultiProcessIndexTest : public ::testing::Test {
 protected:
  std::string Dir() const { return dir_ / "index"; }
  // A wrong result is recorded but does not stop the test, so callers that go on to use the index
  // first assert that the pointer is not null. The caller has to pass a returned index to
  // DestroyContainerIndex.
  ContainerIndex* Open(uint32_t flags = 0, CCE expected = CCE_SUCCESS) {
    ContainerIndex* index = nullptr;
    EXPECT_EQ(CreateContainerIndex(&index, Dir().c_str(), flags, kMaxSize, 30, 30), expected);
    return index;
  }
  // Every key of the index with its span; spans must not overlap.
  static std::map<std::string, ContainerFileSpan> All(ContainerIndex* index) {
    std::vector<ContainerKey> keys(100000);
    std::vector<ContainerFileSpan> spans(keys.size());
    // Goes in as the capacity of both arrays and comes back as the number of entries filled.
    uint32_t count = static_cast<uint32_t>(keys.size());
    index->EnumerateKeyMappings(keys.data(), spans.data(), &count);
    std::map<std::string, ContainerFileSpan> out;
    // The length is given explicitly because key bytes may be zero. A key enumerated twice would
    // appear once in the map, with its last span.
    for (uint32_t i = 0; i < count; ++i) out[std::string(reinterpret_cast<char*>(keys[i].bytes), 9)] = spans[i];
    return out;
  }
  // After sorting by start, comparing neighbours is enough: if every range ends before or where
  // the next begins, no two can overlap. Ranges are half open, so {0, 100} and {100, 200} pass,
  // and empty spans are left out.
  static bool Disjoint(const std::map<std::string, ContainerFileSpan>& all) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (auto& [key, span] : all)
      if (span.size) ranges.push_back({span.offset, span.offset + span.size});
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i)
      if (ranges[i].first < ranges[i - 1].second) return false;
    return true;
  }
  // GoogleTest builds a new fixture for each test, so no test sees the index files of another.
  test::TempDir dir_;
};

TEST_F(MultiProcessIndexTest, CreationInAnEmptyFolderFollowsTheFlags) {
  dir_.MakeDir("index");
  // Has to come before the open that may initialise, since that one creates the files whose
  // absence is tested here.
  Open(CREATE_NO_INIT | CREATE_NO_DISCARD, CCE_NO_INDEX);
  ContainerIndex* index = Open(CREATE_NO_INIT | CREATE_NO_DISCARD | CREATE_INIT_IF_EMPTY);
  ASSERT_NE(index, nullptr);
  for (int b = 0; b < 16; ++b) {
    char name[32];
    // Two hex digits of bucket, then eight of version: bucket 10 at version 1 is
    // "/0a00000001.idx".
    std::snprintf(name, sizeof name, "/%02x00000001.idx", b);
    EXPECT_TRUE(Exists(Dir() + name)) << name;
  }
  EXPECT_EQ(index->GetSegmentBits(), 30);
  EXPECT_EQ(index->GetMaxSize(), kMaxSize);
  DestroyContainerIndex(index);
}

TEST_F(MultiProcessIndexTest, TheFolderPathMustLeaveRoomForTheLockName) {
  // Real folders of 249 and 250 characters.
  std::string base = dir_.path();
  std::string path = base;
  while (path.size() < 240) path += "/" + std::string(std::min<size_t>(60, 240 - path.size() - 1), 'd');
  ::system(("mkdir -p '" + path + "'").c_str());
  // The parent has been padded to 240 characters. A slash and 8 letters make 249, a slash and 9
  // letters make 250, one on each side of the limit. The padding uses several folders because a
  // single file name is limited in length too.
  std::string ok = path + "/" + std::string(249 - path.size() - 1, 'a');
  std::string tooLong = path + "/" + std::string(250 - path.size() - 1, 'b');
  ASSERT_EQ(ok.size(), 249u);
  ASSERT_EQ(tooLong.size(), 250u);
  ContainerIndex* index = nullptr;
  EXPECT_EQ(CreateContainerIndex(&index, tooLong.c_str(), 0, kMaxSize, 30, 30), CCE_PATH_TOO_LONG);
  EXPECT_EQ(CreateContainerIndex(&index, ok.c_str(), 0, kMaxSize, 30, 30), CCE_SUCCESS);
  DestroyContainerIndex(index);
}

TEST_F(MultiProcessIndexTest, ACorruptNewestFileRollsBackOrIsDiscarded) {
  // Creates version 1 of the buckets, which the table below binds to directly, without an index
  // object.
  DestroyContainerIndex(Open());
  {
    // Version 2 of bucket 3 with a key in it, then a corrupt version 3.
    KeyMappingTable table(Dir().c_str(), 3);
    ASSERT_EQ(table.Bind(1), CE_SUCCESS);
    ContainerKey key = KeyOf(1);
    ContainerFileSpan span{0, 10};
    ASSERT_EQ(table.AppendUpdate(key, KMU_ADD_RESIDENT, &span), CE_SUCCESS);
    uint32_t version = 0;
    ASSERT_EQ(table.WriteNewVersion(&version), CE_SUCCESS);
    ASSERT_EQ(version, 2u);
  }
  // Has the highest version number of the bucket but no valid content, so the open must fall back
  // to version 2 and delete this file.
  dir_.WriteFile("index/0300000003.idx", std::string(65536, 'x'));
  ContainerIndex* index = Open();
  ASSERT_NE(index, nullptr);
  EXPECT_FALSE(Exists(Dir() + "/0300000003.idx"));
  auto* shared = static_cast<MultiProcessIndex*>(index);
  EXPECT_EQ(shared->PublishedVersion(3), 2u);
  DestroyContainerIndex(index);

  // No previous version: refused with no-discard, else replaced by an empty file.
  ::unlink((Dir() + "/0300000001.idx").c_str());
  // Overwrites the good version 2, and with version 1 gone there is nothing left to roll back to.
  // The two refusing opens come first because the plain one after them replaces the corrupt file.
  dir_.WriteFile("index/0300000002.idx", std::string(65536, 'x'));
  Open(CREATE_NO_DISCARD, CCE_ROLLBACK_FAILED);
  Open(CREATE_NO_ROLLBACK, CCE_BAD_INDEX);
  index = Open();
  ASSERT_NE(index, nullptr);
  EXPECT_FALSE(Exists(Dir() + "/0300000002.idx"));
  // The empty replacement takes the next number, 3, and does not reuse that of the discarded file.
  EXPECT_TRUE(Exists(Dir() + "/0300000003.idx"));
  DestroyContainerIndex(index);
}

TEST_F(MultiProcessIndexTest, AllocationHonoursTheCallbackAndExistingKeys) {
  ContainerIndex* index = Open();
  ASSERT_NE(index, nullptr);
  ContainerFileSpan a, b, c;
  ASSERT_EQ(index->AllocateKeyMapping(&a, KeyOf(1), 1000, nullptr, 0), CE_SUCCESS);
  // With no callback the space is allocated and the key stored, but none of its bytes count as
  // resident.
  EXPECT_EQ(index->CheckResidency(KeyOf(1), {0, 1}, 0), CE_NOT_RESIDENT);
  ContainerFileSpan again;
  // An existing key wins over the request: the stored span comes back with its 1000 bytes, not the
  // 5 asked for.
  EXPECT_EQ(index->AllocateKeyMapping(&again, KeyOf(1), 5, nullptr, 0), CE_EXISTS);
  EXPECT_EQ(again.offset, a.offset);
  EXPECT_EQ(again.size, 1000u);

  // Leaving the span as it was handed in marks the whole record resident.
  auto all = [](const ContainerKey&, ContainerFileSpan&) { return true; };
  ASSERT_EQ(index->AllocateKeyMapping(&b, KeyOf(2), 1000, all, 0), CE_SUCCESS);
  EXPECT_EQ(index->CheckResidency(KeyOf(2), {0, 1000}, 0), CE_SUCCESS);
  EXPECT_GE(b.offset, a.offset + a.size);

  // The callback narrows the span to the part that is resident. Moving the start by 100 and
  // setting size 50 is read back below as {100, 50}, relative to the start of the record.
  auto some = [](const ContainerKey&, ContainerFileSpan& span) {
    span.offset += 100;
    span.size = 50;
    return true;
  };
  ASSERT_EQ(index->AllocateKeyMapping(&c, KeyOf(3), 1000, some, 0), CE_SUCCESS);
  ContainerFileSpan spans[4];
  uint32_t count = 0;
  ASSERT_EQ(index->GetResidencySpans(KeyOf(3), {0, 1000}, true, spans, 4, &count, 0), CE_SUCCESS);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(spans[0].offset, 100u);
  EXPECT_EQ(spans[0].size, 50u);

  // A size of zero still stores the key, with nothing resident. Returning false, as cancel does
  // below, stores no key at all.
  auto none = [](const ContainerKey&, ContainerFileSpan& span) {
    span.size = 0;
    return true;
  };
  ASSERT_EQ(index->AllocateKeyMapping(&c, KeyOf(4), 10, none, 0), CE_SUCCESS);
  EXPECT_EQ(index->CheckResidency(KeyOf(4), {0, 1}, 0), CE_NOT_RESIDENT);
  auto cancel = [](const ContainerKey&, ContainerFileSpan&) { return false; };
  EXPECT_EQ(index->AllocateKeyMapping(&c, KeyOf(5), 10, cancel, 0), CE_INTERRUPTED);
  ContainerFileSpan found;
  EXPECT_FALSE(index->GetKeyMapping(&found, KeyOf(5), 0));

  ContainerIndexInfo info;
  ASSERT_FALSE(index->GetIndexInfo(&info));
  EXPECT_EQ(info.keyCount, 4u);
  // Keys 1 to 3 hold 1000 bytes each and key 4 holds 10. Key 5 was cancelled and counts only
  // against the available space, hence 3010 here and 3020 in the next check.
  EXPECT_EQ(info.bytesHeld, 3010u);
  EXPECT_EQ(info.bytesAvailable, kMaxSize - 3020);  // the cancelled allocation keeps its space
  EXPECT_EQ(info.maxSize, kMaxSize);
  EXPECT_EQ(info.keyBytes, 9u);
  EXPECT_EQ(info.locationBytes, 5u);

  ASSERT_EQ(index->SetResidency(KeyOf(1), {10, 20}, true, 0), CE_SUCCESS);
  EXPECT_EQ(index->CheckResidency(KeyOf(1), {10, 20}, 0), CE_SUCCESS);
  // 990 + 20 = 1010 reaches past the end of the 1000-byte record.
  EXPECT_EQ(index->SetResidency(KeyOf(1), {990, 20}, true, 0), CE_INVALID_ARGUMENT);
  EXPECT_EQ(index->SetResidency(KeyOf(99), {0, 1}, true, 0), CE_NOT_FOUND);
  DestroyContainerIndex(index);
}

// Handed to the index as an untyped pointer, so it must stay alive for as long as the index may
// call PrepareSegment.
struct SegmentCalls {
  ContainerIndex* index;
  std::vector<std::pair<int, int>> calls;
};

// Runs inside AllocateKeyMapping and calls back into the same index, so the index has to allow
// that nested call. Its result goes back to the index as the callback's own.
CE PrepareSegment(void* user, uint8_t segment, uint32_t, uint8_t headers) {
  auto* s = static_cast<SegmentCalls*>(user);
  s->calls.push_back({segment, headers});
  uint8_t keys[16 * 9];
  const uint8_t base[9] = {0, 0, 'S', 'E', 'G', 0, 0, 0, 0};
  return s->index->AllocateSegmentHeaders(keys, base, segment, 16, 30);
}

TEST_F(MultiProcessIndexTest, TheFirstRecordOfASegmentComesAfterItsHeaders) {
  ContainerIndex* index = Open();
  ASSERT_NE(index, nullptr);
  SegmentCalls calls{index, {}};
  index->SetSegmentInitCallback(PrepareSegment, &calls);
  ContainerFileSpan span;
  ASSERT_EQ(index->AllocateKeyMapping(&span, KeyOf(1), 100, nullptr, 0), CE_SUCCESS);
  EXPECT_EQ(calls.calls, (std::vector<std::pair<int, int>>{{0, 16}}));
  // The 16 headers of 30 bytes fill offsets 0 to 479, so the first record starts at 480 and the
  // next, after 100 bytes, at 580.
  EXPECT_EQ(span.offset, 480u);
  ASSERT_EQ(index->AllocateKeyMapping(&span, KeyOf(2), 100, nullptr, 0), CE_SUCCESS);
  EXPECT_EQ(span.offset, 580u);
  EXPECT_EQ(calls.calls.size(), 1u);

  uint8_t keys[16 * 9];
  const uint8_t base[9] = {0, 0, 'S', 'E', 'G', 0, 0, 0, 0};
  // The headers exist already, yet the call still fills in keys, which the loop below depends on.
  EXPECT_EQ(index->AllocateSegmentHeaders(keys, base, 0, 16, 30), CE_EXISTS);
  for (uint32_t i = 0; i < 16; ++i) {
    // Header i has a key that falls in bucket i on channel 1, so each of the 16 buckets has one.
    // The last lies at 30 * 15 = 450 and ends where the records begin.
    EXPECT_EQ(ContainerBaseIndex::GetBucket(keys + 9 * i, 1), i);
    ContainerKey key;
    std::memcpy(key.bytes, keys + 9 * i, 9);
    ASSERT_TRUE(index->GetKeyMapping(&span, key, 1));
    EXPECT_EQ(span.offset, 30u * i);
  }
  DestroyContainerIndex(index);
}

TEST_F(MultiProcessIndexTest, RemovingKeysByListOrByKeepList) {
  ContainerIndex* index = Open();
  ASSERT_NE(index, nullptr);
  ContainerFileSpan span;
  for (uint32_t i = 0; i < 40; ++i) ASSERT_EQ(index->AllocateKeyMapping(&span, KeyOf(i), 10, nullptr, 0), CE_SUCCESS);
  // An empty list removes nothing in either mode. For mode 1, which keeps the listed keys, this
  // means an empty keep list does not empty the index.
  EXPECT_EQ(index->RemoveKeys(0, 9, nullptr, 0, nullptr, 0), CE_SUCCESS);
  EXPECT_EQ(index->RemoveKeys(0, 9, nullptr, 1, nullptr, 0), CE_SUCCESS);
  EXPECT_EQ(All(index).size(), 40u);
  ContainerKey k0 = KeyOf(0), k1 = KeyOf(1), absent = KeyOf(100), k2 = KeyOf(2);
  const uint8_t* list[] = {k0.bytes, k1.bytes, absent.bytes, k2.bytes};
  int removed = 0;
  auto count = [&](const ContainerKey&, ContainerFileSpan&) { ++removed; };
  // Removal follows the list and stops at the first key it cannot find: keys 0 and 1 are gone,
  // while key 2, listed after the absent one, stays.
  EXPECT_EQ(index->RemoveKeys(4, 9, list, 0, count, 0), CE_NOT_FOUND);
  EXPECT_EQ(removed, 2);
  EXPECT_FALSE(index->GetKeyMapping(&span, k1, 0));
  EXPECT_TRUE(index->GetKeyMapping(&span, k2, 0));
  EXPECT_EQ(index->RemoveKeys(1, 9, list, 2, nullptr, 0), CE_INVALID_ARGUMENT);

  ContainerKey keep = KeyOf(7);
  const uint8_t* only[] = {keep.bytes};
  removed = 0;
  EXPECT_EQ(index->RemoveKeys(1, 9, only, 1, count, 0), CE_SUCCESS);
  // Of the 40 keys two were removed above, which leaves 38, and one of those is kept.
  EXPECT_EQ(removed, 37);
  auto left = All(index);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.begin()->first, std::string(reinterpret_cast<char*>(keep.bytes), 9));
  DestroyContainerIndex(index);
}

TEST_F(MultiProcessIndexTest, ASecondProcessSharesTheFilesAndTheFreeSpace) {
  ContainerIndex* index = Open();
  ASSERT_NE(index, nullptr);
  ContainerFileSpan mine;
  ASSERT_EQ(index->AllocateKeyMapping(&mine, KeyOf(1), 5000, nullptr, 0), CE_SUCCESS);
  pid_t child = Spawn([&] {
    ContainerIndex* other = nullptr;
    // The child opens its own index object and leaves the one inherited through fork alone.
    if (CreateContainerIndex(&other, Dir().c_str(), 0, kMaxSize, 30, 30) != CCE_SUCCESS) return 2;
    ContainerFileSpan span;
    if (!other->GetKeyMapping(&span, KeyOf(1), 0) || span.offset != mine.offset) return 3;
    if (other->AllocateKeyMapping(&span, KeyOf(2), 5000, nullptr, 0) != CE_SUCCESS) return 4;
    // Both processes draw on the same free space, so the child's record must not begin inside the
    // parent's.
    if (span.offset < mine.offset + mine.size) return 5;
    DestroyContainerIndex(other);
    return 0;
  });
  EXPECT_EQ(Wait(child), 0);
  ContainerFileSpan theirs;
  // The parent's index was open before the child stored this key, so the lookup has to pick up
  // another process's write.
  ASSERT_TRUE(index->GetKeyMapping(&theirs, KeyOf(2), 0));
  ContainerFileSpan next;
  ASSERT_EQ(index->AllocateKeyMapping(&next, KeyOf(3), 10, nullptr, 0), CE_SUCCESS);
  EXPECT_GE(next.offset, theirs.offset + theirs.size);
  DestroyContainerIndex(index);
}

// Several writer processes at once, one key set each plus keys that all of
// them race for; a reader process checks every entry it sees meanwhile.
TEST_F(MultiProcessIndexTest, ConcurrentWritersLoseNoUpdateAndReadersSeeNoTornEntry) {
  DestroyContainerIndex(Open());
  const uint32_t kWriters = 4, kKeys = 700, kShared = 50;
  // The size follows from i alone, between 100 and 136, so the reader can check an entry without
  // talking to its writer. For i = 40 it is 100 + 3 = 103.
  auto sizeOf = [](uint32_t i) { return 100 + (i % 37); };
  std::vector<pid_t> writers;
  for (uint32_t w = 0; w < kWriters; ++w) {
    writers.push_back(Spawn([&, w] {
      ContainerIndex* index = nullptr;
      if (CreateContainerIndex(&index, Dir().c_str(), 0, kMaxSize, 30, 30) != CCE_SUCCESS) return 2;
      ContainerFileSpan span;
      for (uint32_t i = 0; i < kKeys; ++i) {
        // Each writer has its own tag, 1 to 4, so these keys never collide and every allocation
        // must succeed, although all of them go to one bucket.
        if (index->AllocateKeyMapping(&span, OneBucketKey(i, static_cast<uint8_t>(w + 1)), sizeOf(i), nullptr, 0) !=
            CE_SUCCESS)
          return 3;
        if (i < kShared) {
          CE result = index->AllocateKeyMapping(&span, KeyOf(i, 0xEE), 64, nullptr, 0);
          // For a shared key the first writer gets CE_SUCCESS and the others CE_EXISTS; both are
          // correct, and the final key count shows that it was stored once.
          if (result != CE_SUCCESS && result != CE_EXISTS) return 4;
        }
      }
      DestroyContainerIndex(index);
      return 0;
    }));
  }
  pid_t reader = Spawn([&] {
    ContainerIndex* index = nullptr;
    if (CreateContainerIndex(&index, Dir().c_str(), 0, kMaxSize, 30, 30) != CCE_SUCCESS) return 2;
    for (int round = 0; round < 30; ++round) {
      for (uint32_t i = 0; i < kKeys; i += 13) {
        for (uint32_t w = 1; w <= kWriters; ++w) {
          ContainerFileSpan span;
          // A key that is not there yet is no failure, since its writer may not have reached it.
          // Only a found entry with the wrong size counts as torn.
          if (index->GetKeyMapping(&span, OneBucketKey(i, static_cast<uint8_t>(w)), 0) && span.size != sizeOf(i))
            return 5;
        }
      }
    }
    DestroyContainerIndex(index);
    return 0;
  });
  for (pid_t pid : writers) EXPECT_EQ(Wait(pid), 0);
  EXPECT_EQ(Wait(reader), 0);

  ContainerIndex* index = Open();
  ASSERT_NE(index, nullptr);
  auto all = All(index);
  // 4 * 700 private keys and 50 shared ones make 2850.
  EXPECT_EQ(all.size(), kWriters * kKeys + kShared);
  EXPECT_TRUE(Disjoint(all));
  ContainerIndexInfo info;
  ASSERT_FALSE(index->GetIndexInfo(&info));
  EXPECT_EQ(info.keyCount, kWriters * kKeys + kShared);
  // The writers' bucket went through at least one merge meanwhile.
  const uint32_t bucket = ContainerBaseIndex::GetBucket(OneBucketKey(0, 1).bytes, 0);
  EXPECT_GE(static_cast<MultiProcessIndex*>(index)->PublishedVersion(bucket), 2u);
  DestroyContainerIndex(index);
}

// A writer killed at an arbitrary point of its work: the index stays
// consistent for those still open and for the next process to open it alone.
TEST_F(MultiProcessIndexTest, AWriterKilledMidUpdateLeavesARecoverableIndex) {
  ContainerIndex* index = Open();
  ASSERT_NE(index, nullptr);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The loop has no normal end: the child returns only if opening or allocating fails, and
  // otherwise runs until it is killed.
  pid_t writer = Spawn([&] {
    ContainerIndex* mine = nullptr;
    if (CreateContainerIndex(&mine, Dir().c_str(), 0, kMaxSize, 30, 30) != CCE_SUCCESS) return 2;
    ContainerFileSpan span;
    for (uint32_t i = 0;; ++i) {
      if (mine->AllocateKeyMapping(&span, OneBucketKey(i, 9), 64 + i % 50, nullptr, 0) != CE_SUCCESS) return 3;
      if (i % 2 == 0) mine->SetResidency(OneBucketKey(i, 9), {0, 10}, true, 0);
      if (i == 3000) (void)::write(ready[1], "r", 1);  // past an update-section merge
    }
  });
  char c;
  // Blocks until the child has stored keys 0 to 3000. That is why the count below must exceed
  // 3000, whatever point the kill then hits.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::kill(writer, SIGKILL);
  // Shows that the child died from the signal and had not stopped earlier with an error code of
  // its own.
  EXPECT_EQ(Wait(writer), 128 + SIGKILL);

  // The survivor takes the writer lock and allocates at once.
  ContainerFileSpan span;
  ASSERT_EQ(index->AllocateKeyMapping(&span, KeyOf(1, 1), 1000, nullptr, 0), CE_SUCCESS);
  auto all = All(index);
  EXPECT_GT(all.size(), 3000u);
  EXPECT_TRUE(Disjoint(all));
  const uint32_t bucket = ContainerBaseIndex::GetBucket(OneBucketKey(0, 9).bytes, 0);
  EXPECT_GE(static_cast<MultiProcessIndex*>(index)->PublishedVersion(bucket), 2u);
  ASSERT_EQ(index->Flush(), CE_SUCCESS);
  DestroyContainerIndex(index);

  // Alone, the next process rebuilds the free space from the files.
  index = Open();
  ASSERT_NE(index, nullptr);
  ASSERT_EQ(index->AllocateKeyMapping(&span, KeyOf(2, 1), 1000, nullptr, 0), CE_SUCCESS);
  auto after = All(index);
  // Exactly the key just added is new: reopening neither lost an entry nor brought back one the
  // survivor had not seen.
  EXPECT_EQ(after.size(), all.size() + 1);
  EXPECT_TRUE(Disjoint(after));
  DestroyContainerIndex(index);
}

TEST_F(MultiProcessIndexTest, AReconstructionNeedsTheContainerToItself) {
  ContainerIndex* user = Open();
  ASSERT_NE(user, nullptr);
  // Refused because user still has the container open; the same call succeeds once user is
  // destroyed.
  Open(CREATE_RECONSTRUCT, CCE_SHARED_MEMORY_BIND_FAILURE);
  DestroyContainerIndex(user);

  ContainerIndex* rebuilding = Open(CREATE_RECONSTRUCT);
  ASSERT_NE(rebuilding, nullptr);
  pid_t other = Spawn([&] {
    ContainerIndex* index = nullptr;
    return CreateContainerIndex(&index, Dir().c_str(), 0, kMaxSize, 30, 30) == CCE_UNDER_RECONSTRUCTION ? 0 : 1;
  });
  EXPECT_EQ(Wait(other), 0);
  ContainerFileSpan span;
  // During a reconstruction the caller states where each record lies, so InsertKeyMapping works
  // and AllocateKeyMapping is refused. In a normal open it is the other way round, as the end of
  // the test shows.
  EXPECT_EQ(rebuilding->AllocateKeyMapping(&span, KeyOf(1), 10, nullptr, 0), CE_INVALID_ARGUMENT);
  ASSERT_EQ(rebuilding->InsertKeyMapping(KeyOf(1), {4096, 10}, true, 0), CE_SUCCESS);
  EXPECT_EQ(rebuilding->InsertKeyMapping(KeyOf(1), {4096, 10}, true, 0), CE_EXISTS);
  ASSERT_EQ(rebuilding->CompleteReconstruction(), CE_SUCCESS);
  DestroyContainerIndex(rebuilding);

  ContainerIndex* index = Open();
  ASSERT_NE(index, nullptr);
  ASSERT_TRUE(index->GetKeyMapping(&span, KeyOf(1), 0));
  EXPECT_EQ(span.offset, 4096u);
  EXPECT_EQ(index->InsertKeyMapping(KeyOf(2), {0, 1}, true, 0), CE_INVALID_ARGUMENT);
  DestroyContainerIndex(index);
}

// A reconstruction that stopped before completing leaves staged files: a
// normal open refuses them, the next reconstruction takes them up.
TEST_F(MultiProcessIndexTest, AnUnfinishedReconstructionIsResumed) {
  DestroyContainerIndex(Open());
  const ContainerKey key = KeyOf(5);
  const uint32_t bucket = ContainerBaseIndex::GetBucket(key.bytes, 0);
  char name[32];
  std::snprintf(name, sizeof name, "index/%02x00000001.idx", bucket);
  // Damages the one bucket file that the key belongs to.
  dir_.WriteFile(name, std::string(65536, 'x'));
  ContainerIndex* rebuilding = Open(CREATE_RECONSTRUCT);
  ASSERT_NE(rebuilding, nullptr);
  ASSERT_EQ(rebuilding->InsertKeyMapping(key, {8192, 10}, true, 0), CE_SUCCESS);
  DestroyContainerIndex(rebuilding);  // stopped here

  Open(0, CCE_INCOMPLETE_RECONSTRUCTION);
  rebuilding = Open(CREATE_RECONSTRUCT);
  ASSERT_NE(rebuilding, nullptr);
  ContainerFileSpan span;
  // The new rebuilding object was never given this key, so CE_EXISTS shows that the entry came
  // from the files the stopped run left.
  EXPECT_EQ(rebuilding->InsertKeyMapping(key, {8192, 10}, true, 0), CE_EXISTS);
  ASSERT_EQ(rebuilding->CompleteReconstruction(), CE_SUCCESS);
  DestroyContainerIndex(rebuilding);
  ContainerIndex* index = Open();
  ASSERT_NE(index, nullptr);
  ASSERT_TRUE(index->GetKeyMapping(&span, key, 0));
  EXPECT_EQ(span.offset, 8192u);
  DestroyContainerIndex(index);
}

// The shared block is written by whichever process initialised it: a block
// of another protocol is refused, and counts in it that no writer could have
// left are never followed outside the table.
TEST_F(MultiProcessIndexTest, SharedBlockContentsAreCheckedBeforeUse) {
  dir_.MakeDir("index");
  {
    qhl::ShmemOptions options = qhl::kIndexShmemOptions;
    options.size = MultiProcessIndex::kBlockSize4;
    // Keeps the shared block bound while the opens below run, so they meet its header and do not
    // initialise one themselves. The scope ends before the normal open that follows.
    qhl::ShmemFile holder(options);
    ASSERT_EQ(holder.Bind((Dir() + "/shmem").c_str(),
                          [](void* address, size_t) {
                            // The first word is the protocol, the second the header size. The size
                            // is right here, so only the protocol can cause the refusal.
                            const uint32_t header[2] = {9, MultiProcessIndex::kHeaderSize4};
                            std::memcpy(address, header, sizeof header);
                          },
                          qhl::SHMEM_BIND_ZERO_FILL),
              qhl::SHMEM_SUCCESS);
    Open(0, CCE_PROTOCOL_MISMATCH);
    std::memcpy(holder.address(), &MultiProcessIndex::kProtocol, 4);
    // Now the protocol is right and only the header size differs, which must be refused just the
    // same.
    uint32_t wrongSize = MultiProcessIndex::kHeaderSize5;
    std::memcpy(static_cast<uint8_t*>(holder.address()) + 4, &wrongSize, 4);
    Open(0, CCE_PROTOCOL_MISMATCH);
  }
  ContainerIndex* index = Open();
  ASSERT_NE(index, nullptr);
  ContainerFileSpan span;
  ASSERT_EQ(index->AllocateKeyMapping(&span, KeyOf(1), 100, nullptr, 0), CE_SUCCESS);
  // A count beyond the table and a journal naming no entry.
  uint8_t* table = static_cast<MultiProcessIndex*>(index)->_GetFreeSpaceTable()->Raw();
  // These go straight into the raw table: the state word at byte 0, the count at byte 4 and the
  // journal's entry number at byte 8.
  const uint32_t count = 0xFFFFFFFFu, changing = FreeSpaceTable::kChanging, entry = 70000;
  std::memcpy(table + 4, &count, 4);
  ASSERT_EQ(index->AllocateKeyMapping(&span, KeyOf(2), 100, nullptr, 0), CE_SUCCESS);
  std::memcpy(table + 8, &entry, 4);
  std::memcpy(table, &changing, 4);
  // The damaged journal has to end in an error code, not in an access outside the table.
  EXPECT_EQ(index->AllocateKeyMapping(&span, KeyOf(3), 100, nullptr, 0), CE_INSUFFICIENT_CAPACITY);
  DestroyContainerIndex(index);
}

// Threads of one process through one index object.
TEST_F(MultiProcessIndexTest, ThreadsShareOneIndex) {
  ContainerIndex* index = Open();
  ASSERT_NE(index, nullptr);
  std::vector<std::thread> threads;
  // Counted atomically, as the worker threads add to it at the same time, and checked after they
  // have all been joined.
  std::atomic<int> failures{0};
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      ContainerFileSpan span;
      for (uint32_t i = 0; i < 300; ++i) {
        if (index->AllocateKeyMapping(&span, KeyOf(i, static_cast<uint8_t>(t + 1)), 100, nullptr, 0) != CE_SUCCESS)
          ++failures;
        // i / 2 is never above i, so this thread has stored the key already and must find it.
        if (!index->GetKeyMapping(&span, KeyOf(i / 2, static_cast<uint8_t>(t + 1)), 0)) ++failures;
        // Looks at a neighbour's keys, tags 2, 3, 4, 1 for threads 0 to 3. The result is ignored
        // because the neighbour may not have stored the key yet; the call only adds concurrent
        // reads.
        index->CheckResidency(KeyOf(i, static_cast<uint8_t>((t + 1) % 4 + 1)), {0, 1}, 0);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto all = All(index);
  EXPECT_EQ(all.size(), 1200u);
  EXPECT_TRUE(Disjoint(all));
  DestroyContainerIndex(index);
}

}  // namespace
}  // namespace kavo

namespace kavo {
namespace {

// A writer killed during a flush just after a merged file was renamed into
// place, before announcing it: what the others store afterwards must be seen
// by a read-only opener meanwhile and by the next process to open it alone.
TEST_F(MultiProcessIndexTest, AMergedFileNeverAnnouncedHidesNoLaterWrite) {
  ContainerIndex* keeper = Open();
  ASSERT_NE(keeper, nullptr);
  auto* shared = static_cast<MultiProcessIndex*>(keeper);
  const uint32_t bucket = ContainerBaseIndex::GetBucket(OneBucketKey(0, 1).bytes, 0);
  pid_t writer = Spawn([&] {
    ContainerIndex* mine = nullptr;
    if (CreateContainerIndex(&mine, Dir().c_str(), 0, kMaxSize, 30, 30) != CCE_SUCCESS) return 2;
    ContainerFileSpan span;
    for (uint32_t i = 0; i < 50; ++i)
      if (mine->AllocateKeyMapping(&span, OneBucketKey(i, 1), 100, nullptr, 0) != CE_SUCCESS) return 3;
    // Set after the 50 allocations, so that the kill falls into the Flush. Code 4 is returned only
    // if the child survives it.
    test::KillAt(test::KillCall::kRename, "tempfile.idx", 1, true);
    mine->Flush();
    return 4;
  });
  ASSERT_EQ(Wait(writer), 128 + SIGKILL);
  char orphan[32];
  std::snprintf(orphan, sizeof orphan, "/%02x00000002.idx", bucket);
  ASSERT_TRUE(Exists(Dir() + orphan));
  // The state the test needs: version 2 exists on disk while the shared block still announces
  // version 1.
  ASSERT_EQ(shared->PublishedVersion(bucket), 1u);

  ContainerFileSpan span;
  for (uint32_t i = 0; i < 300; ++i) {
    // Odd i go to the bucket with the unannounced file, even i use ordinary keys. WriteEntry runs
    // SettleBucket before it appends, so the pending version is dealt with before a new entry
    // could end up in a file it supersedes.
    const ContainerKey key = i % 2 ? OneBucketKey(i, 2) : KeyOf(i, 2);
    ASSERT_EQ(keeper->AllocateKeyMapping(&span, key, 100, nullptr, 0), CE_SUCCESS) << i;
  }
  const auto expected = All(keeper);
  // 50 keys from the killed writer and 300 from the keeper.
  ASSERT_EQ(expected.size(), 350u);

  // Opened while the keeper is still there, so it sees the shared state before the last user
  // leaves.
  ContainerIndex* reader = Open(CREATE_READ_ONLY);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(All(reader).size(), expected.size());
  DestroyContainerIndex(reader);
  DestroyContainerIndex(keeper);

  ContainerIndex* next = Open();
  ASSERT_NE(next, nullptr);
  const auto after = All(next);
  ASSERT_EQ(after.size(), expected.size());
  // Compares span by span, since an equal count alone would not reveal a key that kept its place
  // but lost its location.
  for (auto& [key, span] : expected) {
    auto found = after.find(key);
    ASSERT_NE(found, after.end());
    EXPECT_EQ(found->second.offset, span.offset);
    EXPECT_EQ(found->second.size, span.size);
  }
  DestroyContainerIndex(next);
}

// Another writer stores the same key while the first one prepares a new
// segment (without the writer lock): the first one is told that the key
// exists and where, so that its caller never mistakes the other's record
// for one of another size and removes it.
TEST_F(MultiProcessIndexTest, AKeyStoredDuringSegmentPreparationIsReportedWithItsSpan) {
  ContainerIndex* first = Open();
  // A second index object on the same folder stands in for another writer. It has no segment
  // callback, so its allocation does not start a preparation of its own.
  ContainerIndex* other = Open();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(other, nullptr);
  struct Race {
    ContainerIndex* other;
    ContainerFileSpan stored{};
  } race{other};
  first->SetSegmentInitCallback(
      [](void* user, uint8_t, uint32_t, uint8_t) {
        auto* r = static_cast<Race*>(user);
        // Stores the very key the first index is busy allocating, with 200 bytes where the first
        // asks for 100.
        return r->other->AllocateKeyMapping(&r->stored, KeyOf(7), 200, nullptr, 0);
      },
      &race);
  // The odd starting offset makes sure the comparison below cannot pass on a span that was left
  // untouched, as it might with 0.
  ContainerFileSpan span{12345, 0};
  ASSERT_EQ(first->AllocateKeyMapping(&span, KeyOf(7), 100, nullptr, 0), CE_EXISTS);
  EXPECT_EQ(span.offset, race.stored.offset);
  EXPECT_EQ(span.size, 200u);
  DestroyContainerIndex(other);
  DestroyContainerIndex(first);
}

}  // namespace
}  // namespace kavo
