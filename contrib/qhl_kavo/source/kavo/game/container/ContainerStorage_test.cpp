/*
 * Exercises segmented container storage, the 30-byte record header and the index rebuild scan
 * against real files in temporary directories. Expected bytes come from seeded generators, so a
 * test can recreate a record's contents instead of keeping them. Headers are built into the front
 * of a record's buffer, written through the storage, and later recognised by the scan from
 * checksum and check word. Two tests fork: one kills a writer and reads its files from the parent,
 * the other fills a small file system that only the child can see.
 */
#include "kavo/game/container/ContainerStorage.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/TempDir.h"

namespace kavo {
namespace {

// Equals the segment size wherever a storage is built with 30 segment bits, so n * kGiB + x means
// offset x in file data.00n.
constexpr uint64_t kGiB = uint64_t{1} << 30;

// The same seed gives the same bytes in any process, which lets the killed-writer test rebuild the
// child's records in the parent.
std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(RecordHeaderTest, KeySlotChecksumAndCheckWord) {
  uint8_t key16[16], key9[9];
  for (int i = 0; i < 16; ++i) key16[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 9; ++i) key9[i] = static_cast<uint8_t>(0xa0 + i);
  // The locations cover all four values modulo 4 (0, 1, 3, 2, 1), so each rotation of the check
  // lanes is tried. 0xfffffffe also makes the header span the 4 GiB mark, and the 20-byte key
  // exceeds the 16-byte slot.
  struct Case {
    const uint8_t* key;
    size_t size;
    uint64_t location;
  } cases[] = {{key16, 16, 0}, {key9, 9, 1}, {key16, 16, 3 * kGiB + 7}, {key9, 9, 0xfffffffeull}, {key16, 20, 12345}};
  for (const Case& c : cases) {
    uint8_t h[RecordHeader::kSize];
    RecordHeader::Build(h, c.key, c.size, {c.location, 4096}, RecordHeader::kSegmentChannel);
    // Only the first 16 key bytes are kept, reversed. The 9-byte key fills h[15] down to h[7], and
    // h[6] down to h[0] must be zero.
    const size_t n = std::min<size_t>(c.size, 16);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(h[15 - i], i < n ? c.key[i] : 0) << c.location << " slot " << i;
    // The size is little-endian: 4096 is 0x1000, so h[17] holds 0x10 and the other three bytes are
    // zero.
    EXPECT_EQ(h[16] | h[17] << 8 | h[18] << 16 | h[19] << 24, 4096);
    EXPECT_EQ(h[20], 1);
    EXPECT_EQ(h[21], 0);
    EXPECT_TRUE(RecordHeader::Verify(h));
    EXPECT_TRUE(RecordHeader::VerifyAt(h, c.location));
    EXPECT_FALSE(RecordHeader::VerifyAt(h, c.location + 1)) << "the check word ties the header to its location";
    // Per lane k, the bytes at locations = k (mod 4) XOR to byte k of the check value.
    uint8_t lanes[4] = {};
    // Lanes follow the absolute location, not the index in the header. At 3 * kGiB + 7, which is 3
    // modulo 4, h[0] goes to lane 3 and h[1] to lane 0.
    for (uint32_t i = 0; i < RecordHeader::kSize; ++i) lanes[(c.location + i) % 4] ^= h[i];
    // The top lane is widened before the shift because a byte of 0x80 or more shifted by 24 would
    // not fit a signed int.
    uint32_t folded = lanes[0] | lanes[1] << 8 | lanes[2] << 16 | uint32_t{lanes[3]} << 24;
    EXPECT_EQ(folded, RecordHeader::CheckValue(c.location));
    const ScannedRecord r = RecordHeader::Parse(h, c.location);
    EXPECT_EQ(r.location, c.location);
    EXPECT_EQ(r.size, 4096u);
    // Nine bytes is the length of the shortest key used, so comparing more would read past key9.
    EXPECT_EQ(std::memcmp(r.key, c.key, 9), 0);
    EXPECT_EQ(r.channel, 1);
    h[23] ^= 0x40;
    EXPECT_FALSE(RecordHeader::Verify(h));
  }
}

TEST(ContainerStorageTest, ReadsWritesAndRefusals) {
  test::TempDir dir;
  ContainerStorage storage(dir.path().c_str(), 256, 30, false);
  uint8_t buffer[100];
  // Starts nonzero so that the 0 expected below must have been stored by Read.
  uint32_t got = 7;
  // A segment whose file is missing reads as empty.
  EXPECT_EQ(storage.Read(buffer, 5 * kGiB + 10, 100, &got), E_SUCCESS);
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "data.005"));

  const auto data = Bytes(100, 1);
  ASSERT_EQ(storage.Write(data.data(), 5 * kGiB + 10, 100), E_SUCCESS);
  // Ten bytes of offset plus 100 written: the file is extended from its start, not from the first
  // written byte.
  EXPECT_EQ(std::filesystem::file_size(dir / "data.005"), 110u);
  EXPECT_EQ(storage.Read(buffer, 5 * kGiB + 10, 100, &got), E_SUCCESS);
  EXPECT_EQ(got, 100u);
  EXPECT_EQ(std::memcmp(buffer, data.data(), 100), 0);
  // The file ends at offset 110, so a read from offset 60 finds 50 of the 100 bytes asked for.
  EXPECT_EQ(storage.Read(buffer, 5 * kGiB + 60, 100, &got), E_SUCCESS);
  EXPECT_EQ(got, 50u) << "short at the end of the file";
  // The filler makes sure that zeros in the second half come from ReadPadded and not from earlier
  // buffer contents.
  std::memset(buffer, 0xee, sizeof buffer);
  EXPECT_EQ(storage.ReadPadded(buffer, 5 * kGiB + 60, 100, &got), E_SUCCESS);
  EXPECT_EQ(got, 100u);
  EXPECT_EQ(std::memcmp(buffer, data.data() + 50, 50), 0);
  EXPECT_EQ(std::vector<uint8_t>(buffer + 50, buffer + 100), std::vector<uint8_t>(50, 0));

  // The first two rows cross a boundary: 100 bytes from kGiB - 50 start in segment 0 and end in
  // segment 1, hence "0!=1". The third names segment 256, one past the last valid number, 255.
  struct Refusal {
    bool write;
    bool nullBuffer;
    bool nullCount;
    uint64_t location;
    uint32_t size;
    Error error;
    const char* message;
  } refusals[] = {
      {false, false, false, kGiB - 50, 100, E_INVALID_SEGMENT, "Invalid segment number - 0!=1"},
      {true, false, false, 2 * kGiB - 1, 2, E_INVALID_SEGMENT, "Invalid segment number - 1!=2"},
      {false, false, false, 256 * kGiB, 1, E_INVALID_SEGMENT, "Invalid segment number - 256>=256"},
      {true, true, false, 0, 1, E_INVALID_ARGUMENT, "NULL data pointers are never allowed"},
      {false, false, true, 0, 1, E_INVALID_ARGUMENT, "Read operations require 'numRead' parameter"},
  };
  for (const Refusal& r : refusals) {
    test::LogCapture log;
    void* b = r.nullBuffer ? nullptr : buffer;
    const Error e = r.write ? storage.Write(b, r.location, r.size)
                            : storage.Read(b, r.location, r.size, r.nullCount ? nullptr : &got);
    EXPECT_EQ(e, r.error) << r.message;
    EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "ContainerStorage", r.message)) << log.All();
  }
  EXPECT_EQ(storage.Write(buffer, 7 * kGiB, 0), E_SUCCESS) << "an empty write succeeds at once";
  EXPECT_FALSE(std::filesystem::exists(dir / "data.007"));
}

TEST(ContainerStorageTest, SizesTruncationRemovalAndDataFileNames) {
  test::TempDir dir;
  ContainerStorage storage(dir.path().c_str(), 256, 30, false);
  EXPECT_EQ(storage.GetEndLocation(), 0u);
  EXPECT_FALSE(ContainerStorage::HasDataFiles(dir.path().c_str()));
  const auto data = Bytes(4000, 2);
  ASSERT_EQ(storage.Write(data.data(), 0, 1000), E_SUCCESS);
  ASSERT_EQ(storage.Write(data.data(), 3 * kGiB + 500, 4000), E_SUCCESS);
  dir.WriteFile("data.200", "");  // an empty file does not count
  // Segment 3 ends at 500 + 4000 = 4500. Segment 200 has a higher number but is empty, so it must
  // not move the end.
  EXPECT_EQ(storage.GetEndLocation(), 3 * kGiB + 4500);
  EXPECT_EQ(storage.GetSegmentEnd(3 * kGiB + 1), 3 * kGiB + 4500);
  // A missing file and an empty one both answer 0, not the start of their segment.
  EXPECT_EQ(storage.GetSegmentEnd(kGiB), 0u);
  EXPECT_EQ(storage.GetSegmentEnd(200 * kGiB), 0u);
  // 1000 + 4500: the unwritten 500 bytes at the front of segment 3 count, since file lengths are
  // added up, not bytes written.
  EXPECT_EQ(storage.GetTotalSize(), 5500u);
  EXPECT_TRUE(ContainerStorage::HasDataFiles(dir.path().c_str()));

  ASSERT_EQ(storage.Truncate(3 * kGiB + 100), E_SUCCESS);
  EXPECT_EQ(std::filesystem::file_size(dir / "data.003"), 100u);
  ASSERT_EQ(storage.Truncate(kGiB + 64), E_SUCCESS) << "longer, and a new file";
  EXPECT_EQ(std::filesystem::file_size(dir / "data.001"), 64u);
  {
    test::LogCapture log;
    // Truncate reports a segment out of range as E_INVALID_ARGUMENT, whereas Read and Write answer
    // E_INVALID_SEGMENT.
    EXPECT_EQ(storage.Truncate(300 * kGiB), E_INVALID_ARGUMENT);
    EXPECT_TRUE(log.Contains("Invalid segment number - 300>=256"));
  }
  ASSERT_EQ(storage.RemoveAll(), E_SUCCESS);
  for (const char* name : {"data.000", "data.001", "data.003", "data.200"})
    EXPECT_FALSE(std::filesystem::exists(dir / name));
  EXPECT_EQ(storage.GetEndLocation(), 0u);
  uint32_t got = 1;
  uint8_t b[8];
  EXPECT_EQ(storage.Read(b, 0, 8, &got), E_SUCCESS) << "closed files reopen on use";
  EXPECT_EQ(got, 0u);

  // A match needs the four letters in any case, a dot and exactly three digits, with nothing
  // before or after.
  const std::pair<const char*, bool> names[] = {{"data.000", true},  {"DATA.123", true},   {"DaTa.999", true},
                                                {"data.12", false},  {"data.1234", false}, {"data.12a", false},
                                                {"data-000", false}, {"xdata.000", false}, {"data.abc", false}};
  for (const auto& [name, expected] : names) {
    // A fresh folder for each name, so that an earlier match cannot answer for a later name.
    test::TempDir other;
    other.WriteFile(name, "x");
    EXPECT_EQ(ContainerStorage::HasDataFiles(other.path().c_str()), expected) << name;
  }
}

TEST(ContainerStorageTest, ReadOnlyStorageNeverCreatesFiles) {
  test::TempDir dir;
  ContainerStorage storage(dir.path().c_str(), 4, 30, true);
  uint8_t b[4] = {1, 2, 3, 4};
  test::LogCapture log;
  EXPECT_EQ(storage.Write(b, 0, 4), E_IO_ERROR);
  EXPECT_FALSE(std::filesystem::exists(dir / "data.000"));
  EXPECT_TRUE(log.Contains("Open fail @[0] for " + (dir / "data.000")));
}

// Records written back to back with some damaged; the scan must find exactly the sound headers.
TEST(ReconstructionScanTest, FindsEveryHeaderAcrossPiecesAndSegments) {
  test::TempDir dir;
  constexpr uint32_t kBits = 22;  // 4 MiB segments keep the scan over missing segments short
  ContainerStorage storage(dir.path().c_str(), 16, kBits, false);
  std::mt19937 rng(7);
  std::vector<ScannedRecord> expected;
  // Needs a size of at least RecordHeader::kSize, since Build writes 30 bytes into the record.
  // Callers pass 31 or more.
  auto put = [&](uint64_t location, uint32_t size, bool damageHeader, bool damageData) {
    uint8_t key[16];
    for (auto& k : key) k = static_cast<uint8_t>(rng());
    std::vector<uint8_t> record = Bytes(size, static_cast<uint32_t>(location));
    RecordHeader::Build(record.data(), key, 16, {location, size}, RecordHeader::kContentChannel);
    // Records with damaged data stay expected: the header's checks cover only the header, so the
    // scan must still report them.
    if (!damageHeader) expected.push_back(RecordHeader::Parse(record.data(), location));
    if (damageHeader) {
      // Same lane, same change: the fold still matches, the checksum does not.
      record[22] ^= 0x5a;
      record[26] ^= 0x5a;
    }
    // The guard keeps index 33 inside short records, which start at 31 bytes.
    if (damageData && size > RecordHeader::kSize + 3) record[RecordHeader::kSize + 3] ^= 0xff;
    ASSERT_EQ(storage.Write(record.data(), location, size), E_SUCCESS);
  };
  // Segment 0: thousands of records back to back, a header straddling each 1 MiB boundary.
  uint64_t p = 0;
  int i = 0;
  // The largest record is 3030 bytes, so stopping 5000 short of the end keeps each one inside
  // segment 0.
  while (p + 5000 < (uint64_t{1} << kBits)) {
    uint32_t size = 31 + rng() % 3000;
    // A header starting 12 bytes before a 1 MiB boundary has its other 18 bytes after it. With p =
    // 1047000 the target is 1048564, and a record that would pass it is cut to 1564 bytes so the
    // next one starts there. The second condition leaves room for the current header.
    const uint64_t straddle = (p / 1048576 + 1) * 1048576 - 12;
    if (p + size > straddle && straddle > p + 30) size = static_cast<uint32_t>(straddle - p);
    put(p, size, i % 97 == 5, i % 13 == 0);
    p += size;
    ++i;
  }
  // Nothing in segments 1 and 2; segment 3 at a few odd places.
  const uint64_t s3 = uint64_t{3} << kBits;
  put(s3 + 1, 40, false, false);
  // The other extreme of straddling: 29 header bytes lie before the boundary and one after it.
  put(s3 + 3 * 1048576 - 29, 64, false, false);
  // The comparison below goes index by index, so both lists must be in location order.
  std::sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.location < b.location; });
  ASSERT_GT(expected.size(), 2000u);
  int straddlers = 0;
  // A header starting exactly 30 bytes before a boundary ends on it and does not straddle, hence
  // the strict comparison.
  for (const auto& r : expected) straddlers += r.location % 1048576 > 1048576 - 30;
  ASSERT_GE(straddlers, 3);

  ReconstructionScan scan(&storage);
  std::vector<int> percents;
  // The callback is a plain function pointer, so the lambda captures nothing and reaches the
  // vector through the user data.
  auto progress = [](void* user, int percent, uint64_t) {
    static_cast<std::vector<int>*>(user)->push_back(percent);
    return true;
  };
  ASSERT_TRUE(ReconstructIndex(&scan, progress, &percents));
  ASSERT_EQ(scan.GetRecordCount(), expected.size());
  for (size_t k = 0; k < expected.size(); ++k) {
    const ScannedRecord& r = *scan.GetRecords()[k];
    EXPECT_EQ(r.location, expected[k].location) << k;
    EXPECT_EQ(r.size, expected[k].size);
    EXPECT_EQ(std::memcmp(r.key, expected[k].key, 9), 0);
  }
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(std::adjacent_find(percents.begin(), percents.end()), percents.end()) << "each percent once";
  EXPECT_TRUE(ReconstructIndex(&scan, nullptr, nullptr)) << "a finished scan answers at once";
}

TEST(ReconstructionScanTest, StopsWhenProgressSaysSoAndEmptyStorageHasNoRecords) {
  test::TempDir dir;
  ContainerStorage storage(dir.path().c_str(), 16, 30, false);
  int calls = 0;
  auto count = [](void* user, int, uint64_t) {
    ++*static_cast<int*>(user);
    return true;
  };
  ReconstructionScan empty(&storage);
  ASSERT_TRUE(ReconstructIndex(&empty, count, &calls));
  EXPECT_EQ(empty.GetRecordCount(), 0u);
  // With no data files there is nothing to report on, so progress is not called even for 100
  // percent.
  EXPECT_EQ(calls, 0);

  const auto data = Bytes(100, 3);
  ASSERT_EQ(storage.Write(data.data(), 4 * 1048576, 100), E_SUCCESS);
  ReconstructionScan stopped(&storage);
  auto stop = [](void*, int, uint64_t) { return false; };
  EXPECT_FALSE(ReconstructIndex(&stopped, stop, nullptr));
  EXPECT_EQ(stopped.GetRecordCount(), 0u);
}

TEST(ContainerStorageTest, ThreadsWritingAndReadingTheirOwnRecords) {
  test::TempDir dir;
  ContainerStorage storage(dir.path().c_str(), 4, 20, false);
  constexpr int kThreads = 6, kRecords = 200, kSize = 700;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRecords; ++r) {
        // Slots are unique across threads, so no two threads touch the same bytes, though they
        // share the storage object and its four segment files.
        const uint64_t slot = static_cast<uint64_t>(r * kThreads + t);
        // Slots are dealt round the segments: slot 7 lands in segment 1 at offset 700. The highest
        // offset, 299 * 700 = 209300, stays well inside a 1 MiB segment.
        const uint64_t location = (slot % 4) << 20 | (slot / 4) * kSize;
        const auto data = Bytes(kSize, static_cast<uint32_t>(slot));
        std::vector<uint8_t> back(kSize);
        uint32_t got = 0;
        if (storage.Write(data.data(), location, kSize) != E_SUCCESS ||
            storage.Read(back.data(), location, kSize, &got) != E_SUCCESS || got != kSize || back != data) {
          // Each thread changes only its own element, so the counters need no lock; they are read
          // after the joins.
          ++failures[t];
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

// A writer process killed mid-stream: every record it acknowledged reads back
// whole through another process's storage, and the scan finds its header.
TEST(ContainerStorageTest, RecordsAcknowledgedByAKilledWriterSurvive) {
  test::TempDir dir;
  int acks[2];
  ASSERT_EQ(pipe(acks), 0);
  constexpr uint32_t kSize = 4096;
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(acks[0]);
    ContainerStorage storage(dir.path().c_str(), 4, 30, false);
    // Runs until the parent kills it; only a failed write ends it earlier, with an exit code.
    for (uint32_t n = 0;; ++n) {
      std::vector<uint8_t> record = Bytes(kSize, n);
      const uint8_t key[9] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 1, 2, 3, 4, 5, 6, 7};
      RecordHeader::Build(record.data(), key, 9, {uint64_t{n} * kSize, kSize}, RecordHeader::kContentChannel);
      if (storage.Write(record.data(), uint64_t{n} * kSize, kSize) != E_SUCCESS) _exit(1);
      // Sent only after Write has returned, so a number in the pipe means that record was handed
      // over completely.
      if (write(acks[1], &n, sizeof n) != sizeof n) _exit(2);
    }
  }
  // While the parent held its own write end open, read would block instead of reporting end of
  // file if the writer died early.
  close(acks[1]);
  uint32_t acknowledged = 0, n = 0;
  while (acknowledged < 300 && read(acks[0], &n, sizeof n) == sizeof n) acknowledged = n + 1;
  // SIGKILL gives the writer no chance to flush or close anything. No Sync was called either, so
  // this covers the death of a process, not a power loss.
  kill(writer, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  close(acks[0]);
  // Tells a writer stopped by the signal from one that left through _exit(1) or _exit(2).
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GE(acknowledged, 300u);
  ContainerStorage reader(dir.path().c_str(), 4, 30, true);
  std::vector<uint8_t> back(kSize);
  for (uint32_t k = 0; k < acknowledged; ++k) {
    uint32_t got = 0;
    ASSERT_EQ(reader.Read(back.data(), uint64_t{k} * kSize, kSize, &got), E_SUCCESS);
    ASSERT_EQ(got, kSize) << k;
    const std::vector<uint8_t> expected = Bytes(kSize, k);
    // The first 30 bytes are skipped because Build overwrote them after the record was generated;
    // VerifyAt checks them instead.
    ASSERT_TRUE(std::equal(back.begin() + RecordHeader::kSize, back.end(), expected.begin() + RecordHeader::kSize))
        << k;
    ASSERT_TRUE(RecordHeader::VerifyAt(back.data(), uint64_t{k} * kSize)) << k;
  }
  ReconstructionScan scan(&reader);
  ASSERT_TRUE(ReconstructIndex(&scan, nullptr, nullptr));
  // Not an equality: the writer may have stored more records between the last acknowledgement read
  // and its death.
  EXPECT_GE(scan.GetRecordCount(), acknowledged);
}

// A disk filled to the last byte: the write that does not fit answers
// E_DISK_FULL, and everything written before reads back.
TEST(ContainerStorageTest, FullDiskIsReportedAndEarlierRecordsSurvive) {
  test::TempDir dir;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // Making the mounts slaves keeps the tmpfs from propagating back to the parent's namespace.
  // These calls need privileges, so a refusal leaves with 77, which the parent turns into a skip.
  if (child == 0) {
    // A private mount namespace: the small file system vanishes with the child.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 ||
        mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=256k") != 0) {
      _exit(77);
    }
    ContainerStorage storage(dir.path().c_str(), 4, 30, false);
    const auto data = Bytes(16384, 9);
    uint64_t location = 0;
    Error e = E_SUCCESS;
    while ((e = storage.Write(data.data(), location, 16384)) == E_SUCCESS) location += 16384;
    // A location of 0 means not even the first write fitted, which would leave no earlier records
    // to check.
    if (e != E_DISK_FULL || location == 0) _exit(1);
    std::vector<uint8_t> back(16384);
    for (uint64_t l = 0; l < location; l += 16384) {
      uint32_t got = 0;
      if (storage.Read(back.data(), l, 16384, &got) != E_SUCCESS || got != 16384 || back != data) _exit(2);
    }
    // _exit runs no destructors or exit handlers, so the child does not tear down its copies of
    // the parent's test objects.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "mounting a small tmpfs was refused here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no E_DISK_FULL, 2: earlier records damaged";
}

}  // namespace
}  // namespace kavo
