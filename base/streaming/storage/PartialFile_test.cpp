#include "base/streaming/storage/PartialFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file/CurrentStack.h"
#include "base/file/ErrorState.h"
#include "base/file/File.h"
#include "base/file/testsupport/ScratchFolder.h"
#include "base/streaming/storage/SplitPartialFile.h"
#include "base/streaming/storage/internal/StackIo.h"
#include "base/streaming/storage/testsupport/FaultLayer.h"

namespace Corvanta::Storage {
namespace {

namespace fs = std::filesystem;
using Corvanta::File::testing::ReadFileText;
using Corvanta::File::testing::ScratchFolder;

constexpr uint32_t K = PartialFileBase::kDefaultChunkSize;

std::string Pattern(size_t size, uint8_t seed = 1) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 977) & 0xFF);
  return bytes;
}

uint64_t Bytes(uint64_t size) { return ((size + K - 1) / K + 7) / 8; }

// The local stack, held for one test.
struct LocalStack {
  File::Layer* stack;
  LocalStack() {
    File::GetPathType("/");
    stack = File::AcquireLocalStack();
  }
  ~LocalStack() { File::Layer::Release(stack); }
};

std::vector<uint32_t> g_sleeps;
void RecordSleep(uint32_t ms) { g_sleeps.push_back(ms); }

struct NoSleep {
  NoSleep() {
    g_sleeps.clear();
    SetPartialFileSleep(RecordSleep);
  }
  ~NoSleep() { SetPartialFileSleep(nullptr); }
};

std::string Trailer(int32_t tag, uint64_t size, uint32_t chunk) {
  std::string t = "ptv3";
  auto put = [&t](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) t.push_back(static_cast<char>(v >> (8 * i)));
  };
  put(3, 4);
  put(static_cast<uint32_t>(tag), 4);
  put(size, 8);
  put(chunk, 4);
  return t;
}

TEST(PartialFileTest, FreshFileGetsBitfieldTrailerAndLock) {
  const uint64_t sizes[] = {0, 1, K, K + 1, 8ull * K, 100000};
  for (uint64_t size : sizes) {
    ScratchFolder folder;
    LocalStack local;
    const std::string path = folder / "sub/dir/data.bin";  // the folders are made
    PartialFile* file = OpenPartialFile(local.stack, path.c_str(), size, 7, nullptr);
    ASSERT_NE(file, nullptr) << size;
    EXPECT_FALSE(file->IsReadOnly());
    EXPECT_TRUE(fs::exists(path + ".lock"));
    EXPECT_EQ(file->IsComplete(), size == 0) << size;
    const std::string disk = ReadFileText(path);
    ASSERT_EQ(disk.size(), size + Bytes(size) + 24) << size;
    EXPECT_EQ(disk.substr(size + Bytes(size)), Trailer(7, size, K)) << size;
    EXPECT_EQ(disk.substr(size, Bytes(size)), std::string(Bytes(size), '\0')) << size;
    delete file;
    EXPECT_FALSE(fs::exists(path + ".lock")) << size;
  }
}

TEST(PartialFileTest, ChunksPersistAndReopenWithTheTrailer) {
  ScratchFolder folder;
  LocalStack local;
  const std::string path = folder / "data.bin";
  const uint64_t size = 5 * K + 100;
  const std::string content = Pattern(size);
  PartialFile* file = OpenPartialFile(local.stack, path.c_str(), size, -4, nullptr);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->WriteChunks(content.data() + K, K, 2 * K));
  ASSERT_TRUE(file->WriteChunks(content.data() + 5 * K, 5 * K, 100));  // the short last chunk ends at the size
  std::string out(2 * K, '\0');
  EXPECT_TRUE(file->Read(out.data(), K, 2 * K));
  EXPECT_EQ(out, content.substr(K, 2 * K));
  EXPECT_FALSE(file->Read(out.data(), 0, 10));  // chunk 0 is missing
  delete file;                                  // the close writes the changed bitfield

  // A stored tag of the opposite sign is still the same file.
  file = OpenPartialFile(local.stack, path.c_str(), size, 4, nullptr);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->IsRangeLocal(K, 2 * K));
  EXPECT_TRUE(file->IsRangeLocal(5 * K, 100));
  EXPECT_FALSE(file->IsRangeLocal(0, 1));
  EXPECT_EQ(file->GetLocalByteCount(), 3ull * K);
  std::string last(100, '\0');
  EXPECT_TRUE(file->Read(last.data(), 5 * K, 100));
  EXPECT_EQ(last, content.substr(5 * K));
  delete file;

  // Another size is another file: nothing of it is present.
  file = OpenPartialFile(local.stack, path.c_str(), size + 1, 4, nullptr);
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(file->IsRangeLocal(K, 1));
  delete file;
}

// Runs longer than one disk write: every byte lands at its place, the short
// last piece included.
TEST(PartialFileTest, LongChunkRunsLandWhole) {
  const uint64_t size = 40 * K + 100;
  const std::string content = Pattern(size);
  struct Case {
    uint64_t offset, count;
  };
  for (Case c : {Case{0, size}, Case{3 * K, 17 * K}, Case{8 * K, 32 * K + 100}}) {
    ScratchFolder folder;
    LocalStack local;
    const std::string path = folder / "data.bin";
    PartialFile* file = OpenPartialFile(local.stack, path.c_str(), size, 1, nullptr);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->WriteChunks(content.data() + c.offset, c.offset, c.count)) << c.offset;
    EXPECT_TRUE(file->IsRangeLocal(c.offset, c.count)) << c.offset;
    EXPECT_EQ(file->GetLocalByteCount(), (c.count + K - 1) / K * K) << c.offset;  // whole chunks
    delete file;
    const std::string disk = ReadFileText(path);
    ASSERT_GE(disk.size(), size);
    EXPECT_TRUE(disk.substr(c.offset, c.count) == content.substr(c.offset, c.count)) << c.offset;
    EXPECT_EQ(disk.substr(0, c.offset), std::string(c.offset, '\0')) << c.offset;
  }
}

TEST(PartialFileTest, WriteChunksTakesOnlyWholeChunksInsideTheFile) {
  ScratchFolder folder;
  LocalStack local;
  const uint64_t size = 3 * K + 10;
  PartialFile* file = OpenPartialFile(local.stack, (folder / "d").c_str(), size, 1, nullptr);
  ASSERT_NE(file, nullptr);
  const std::string data = Pattern(4 * K);
  struct Case {
    uint64_t offset, count;
    bool ok;
  };
  const Case cases[] = {
      {0, K, true},      {1, K, false},     {0, K - 1, false}, {2 * K, 2 * K, false},
      {3 * K, 10, true}, {3 * K, 9, false}, {K, 2 * K, true},  {3 * K, K, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(file->WriteChunks(data.data(), c.offset, c.count), c.ok) << c.offset << "+" << c.count;
  EXPECT_TRUE(file->IsComplete() || file->IsRangeLocal(0, size));
  delete file;
}

TEST(PartialFileTest, PartialWritesCountTowardsTheirChunks) {
  ScratchFolder folder;
  LocalStack local;
  const std::string path = folder / "tally.bin";
  const uint64_t size = 2 * K + 300;
  const std::string content = Pattern(size, 3);
  PartialFile* file = OpenPartialFile(local.stack, path.c_str(), size, 1, nullptr);
  ASSERT_NE(file, nullptr);
  // Across chunks 0 and 1: chunk 1 is whole, chunk 0 has only its tail.
  ASSERT_TRUE(file->Write(content.data() + 100, 100, 2 * K - 100));
  EXPECT_FALSE(file->IsRangeLocal(0, 1));
  EXPECT_TRUE(file->IsRangeLocal(K, K));
  delete file;  // the tally of chunk 0 is kept for the next open

  file = OpenPartialFile(local.stack, path.c_str(), size, 1, nullptr);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->Write(content.data(), 0, 100));
  EXPECT_TRUE(file->IsRangeLocal(0, 2 * K));
  // The short last chunk completes once all its 300 bytes are written:
  // writing some of them twice leaves the gap missing.
  ASSERT_TRUE(file->Write(content.data() + 2 * K, 2 * K, 150));
  ASSERT_TRUE(file->Write(content.data() + 2 * K, 2 * K, 100));
  ASSERT_TRUE(file->Write(content.data() + 2 * K + 250, 2 * K + 250, 50));
  EXPECT_FALSE(file->IsRangeLocal(2 * K, 1));
  ASSERT_TRUE(file->Write(content.data() + 2 * K + 140, 2 * K + 140, 110));
  EXPECT_TRUE(file->IsRangeLocal(0, size));
  EXPECT_FALSE(file->Write(content.data(), size - 1, 2));  // past the size
  std::string out(size, '\0');
  ASSERT_TRUE(file->Read(out.data(), 0, size));
  EXPECT_TRUE(out == content);
  delete file;
}

TEST(PartialFileTest, RangeQueriesFollowTheBitfield) {
  ScratchFolder folder;
  LocalStack local;
  const uint64_t size = 10 * K;
  PartialFile* file = OpenPartialFile(local.stack, (folder / "q").c_str(), size, 1, nullptr);
  ASSERT_NE(file, nullptr);
  const std::string data = Pattern(2 * K);
  ASSERT_TRUE(file->WriteChunks(data.data(), 2 * K, 2 * K));  // chunks 2 and 3
  ASSERT_TRUE(file->WriteChunks(data.data(), 6 * K, K));      // chunk 6

  EXPECT_TRUE(file->IsRangeLocal(0, 0));
  EXPECT_EQ(file->GetLocalBytesInRange(2 * K, 2 * K), 2ull * K);
  EXPECT_EQ(file->GetLocalBytesInRange(K + 10, 2 * K), K + 10ull);  // all of chunk 2, 10 bytes of chunk 3
  EXPECT_EQ(file->GetLocalBytesInRange(2 * K + 5, 10), 10u);

  StorageRange run;
  EXPECT_FALSE(file->FindMissingRun(0, 4 * K, &run));  // stopped at chunk 2
  EXPECT_EQ(run.offset, 0u);
  EXPECT_EQ(run.chunks, 2);
  EXPECT_TRUE(file->FindMissingRun(2 * K, 3 * K, &run));  // chunk 4 to the end
  EXPECT_EQ(run.offset, 4ull * K);
  EXPECT_EQ(run.count, 1ull * K);
  EXPECT_TRUE(file->FindMissingRun(2 * K, 2 * K, &run));  // nothing missing
  EXPECT_EQ(run.count, 0u);

  StorageRange range{2 * K + 7, 5 * K, 0, false};
  EXPECT_TRUE(file->SkipPresentChunks(range));
  EXPECT_EQ(range.offset, 4ull * K);
  EXPECT_TRUE(file->MeasureMissingRun(range));
  EXPECT_EQ(range.count, 2ull * K);  // chunks 4 and 5, up to chunk 6
  range = {K + 3, size, 0, false};
  file->AlignToChunks(range);
  EXPECT_EQ(range.offset, 1ull * K);
  EXPECT_EQ(range.count, 9ull * K);  // cut to the size
  EXPECT_EQ(range.chunks, 9);
  range = {2 * K, 2 * K, 0, false};
  EXPECT_FALSE(file->SkipPresentChunks(range));  // all present

  // Cleared chunks reach the disk with the next flush.
  ASSERT_TRUE(file->Flush());
  EXPECT_TRUE(file->InvalidateRange(2 * K + 1, 1));
  EXPECT_FALSE(file->IsRangeLocal(2 * K, 1));
  ASSERT_TRUE(file->Flush());
  File::Handle* handle = nullptr;
  ASSERT_TRUE(internal::OpenOn(local.stack, (folder / "q").c_str(), File::MODE_READ_EXISTING_SHARED, &handle));
  Bitfield* bits = nullptr;
  uint64_t storedSize = 0;
  ASSERT_TRUE(ReadPartialFileTrailer(local.stack, handle, &bits, nullptr, &storedSize, nullptr));
  EXPECT_EQ(storedSize, size);
  EXPECT_FALSE(bits->Test(2));
  EXPECT_TRUE(bits->Test(3));
  EXPECT_TRUE(bits->Test(6));
  GetBitfieldFactory()->Destroy(bits);
  internal::CloseOn(local.stack, handle);
  delete file;
}

// A data file of exactly its length with no record, as an interrupted
// preallocation leaves it, has nothing present and gets an empty record.
TEST(PartialFileTest, WholeFileWithoutTrailerHasNothingPresentAndNeedsTheLock) {
  ScratchFolder folder;
  LocalStack local;
  NoSleep noSleep;
  const uint64_t size = 3 * K + 5;
  const std::string content = Pattern(size);
  const std::string path = folder.Write("whole.bin", content);

  PartialFile* owner = OpenPartialFile(local.stack, path.c_str(), size, 2, nullptr);
  ASSERT_NE(owner, nullptr);
  EXPECT_FALSE(owner->IsComplete());
  EXPECT_FALSE(owner->IsRangeLocal(0, 1));
  std::string out(10, 'x');
  EXPECT_FALSE(owner->Read(out.data(), 0, 10));
  std::string disk = ReadFileText(path);
  ASSERT_EQ(disk.size(), size + Bytes(size) + 24);
  EXPECT_EQ(disk.substr(size, Bytes(size)), std::string(Bytes(size), '\0'));
  EXPECT_EQ(disk.substr(size + Bytes(size)), Trailer(2, size, K));
  delete owner;

  // A second opener of a trailered file reads without the lock; one of a
  // file with no trailer cannot load it and gives up after 11 attempts.
  ASSERT_TRUE(fs::exists(path));
  PartialFile* holder = OpenPartialFile(local.stack, path.c_str(), size, 2, nullptr);
  ASSERT_NE(holder, nullptr);
  PartialFile* reader = OpenPartialFile(local.stack, path.c_str(), size, 2, nullptr);
  ASSERT_NE(reader, nullptr);
  EXPECT_TRUE(reader->IsReadOnly());
  EXPECT_FALSE(reader->IsComplete());
  EXPECT_TRUE(reader->Flush());
  delete reader;
  EXPECT_TRUE(fs::exists(path + ".lock"));  // a reader never deletes the holder's lock

  delete holder;
  g_sleeps.clear();
  const std::string other = folder.Write("other.bin", content);
  File::Handle* lock = CreateLockFile(local.stack, (other + ".lock").c_str());
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(OpenPartialFile(local.stack, other.c_str(), size, 2, nullptr), nullptr);
  EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{100, 500, 1000, 2000, 3000, 5000, 7000, 10000, 12000, 15000, 1}));
  internal::CloseOn(local.stack, lock);
}

// The bitfield marks chunks present only once their data is on disk: a
// failed flush of the data leaves the bitfield on disk as it was.
TEST(PartialFileTest, BitfieldReachesTheDiskOnlyAfterTheData) {
  ScratchFolder folder;
  streaming_testing::FaultLayer fault;
  const std::string path = folder / "durable.bin";
  const uint64_t size = 4 * K;
  const std::string content = Pattern(size);
  PartialFile* file = OpenPartialFile(fault.stack, path.c_str(), size, 1, nullptr);
  ASSERT_NE(file, nullptr);
  fault.ClearLog();

  ASSERT_TRUE(file->WriteChunks(content.data() + K, K, K));
  fault.failFlush = true;
  EXPECT_FALSE(file->Flush());
  EXPECT_EQ(ReadFileText(path).substr(size, 1), std::string(1, '\0'));  // chunk 1 not marked
  EXPECT_EQ(fault.Log(), std::vector<std::string>{"write 16384 16384"});

  fault.failFlush = false;
  ASSERT_TRUE(file->Flush());  // the dirty range was kept
  EXPECT_EQ(fault.Log(), (std::vector<std::string>{"write 16384 16384", "flush", "write 65536 1"}));
  EXPECT_EQ(ReadFileText(path).substr(size, 1), std::string(1, '\x02'));

  // The close's write follows the same order.
  ASSERT_TRUE(file->WriteChunks(content.data(), 0, K));
  fault.failFlush = true;
  EXPECT_FALSE(file->Close());
  EXPECT_EQ(ReadFileText(path).substr(size, 1), std::string(1, '\x02'));
  fault.failFlush = false;
  delete file;
}

// A rebuilt header's trailer never reaches the disk before its zeroed
// bitfield does: a power cut between them must not leave the new trailer
// over the old bits.
TEST(PartialFileTest, RebuiltBitfieldIsFlushedBeforeTheTrailer) {
  ScratchFolder folder;
  streaming_testing::FaultLayer fault;
  const std::string path = folder / "rebuilt.bin";
  const uint64_t size = 20 * K;
  const std::string bitfield = "write " + std::to_string(size) + " " + std::to_string(Bytes(size));
  const std::string trailer = "write " + std::to_string(size + Bytes(size)) + " 24";
  for (int32_t tag : {1, 2}) {  // a new file, then one whose stored tag is another
    SCOPED_TRACE(tag);
    fault.ClearLog();
    PartialFile* file = OpenPartialFile(fault.stack, path.c_str(), size, tag, nullptr);
    ASSERT_NE(file, nullptr);
    if (tag == 1) {
      ASSERT_TRUE(file->WriteChunks(Pattern(K).data(), 0, K));
      ASSERT_TRUE(file->Flush());
    }
    delete file;
    const std::vector<std::string> log = fault.Log();
    const auto bits = std::find(log.begin(), log.end(), bitfield);
    const auto end = std::find(log.begin(), log.end(), trailer);
    ASSERT_NE(bits, log.end());
    ASSERT_NE(end, log.end());
    EXPECT_NE(std::find(bits, end, "flush"), end) << "no flush between the bitfield and the trailer";
  }
}

TEST(PartialFileTest, FailedHeaderWriteEndsTheOpenAtOnce) {
  ScratchFolder folder;
  streaming_testing::FaultLayer fault;
  NoSleep noSleep;
  const uint64_t size = 2 * K;
  fault.failWritesFrom = static_cast<int64_t>(size);  // data may be written, bitfield and trailer not
  File::testing::ResetErrorState();
  EXPECT_EQ(OpenPartialFile(fault.stack, (folder / "full.bin").c_str(), size, 1, nullptr), nullptr);
  EXPECT_TRUE(g_sleeps.empty());
  EXPECT_EQ(File::testing::NewestMessage(), "Storage::PartialFile::RebuildHeader - Failed to write to disk");
  EXPECT_EQ(GetErrorState().chain->category, PartialFileBase::kWriteErrorCategory);
  EXPECT_FALSE(fs::exists(folder / "full.bin.lock"));
  fault.failWritesFrom = -1;
}

TEST(PartialFileTest, TrailerReadersRefuseWhatIsNotOne) {
  ScratchFolder folder;
  LocalStack local;
  const uint64_t size = 2 * K;
  const std::string data(size, 'x');
  struct Case {
    const char* what;
    std::string file;
    bool trailer, tailComplete;
  };
  const std::string full = data + std::string(1, '\x03') + Trailer(1, size, K);
  const std::string half = data + std::string(1, '\x01') + Trailer(1, size, K);
  const Case cases[] = {
      {"complete", full, true, true},
      {"one chunk missing", half, true, false},
      {"wrong magic", data + "\x03" + "xtv3" + Trailer(1, size, K).substr(4), false, false},
      {"format 2", data + "\x03" + Trailer(1, size, K).replace(4, 1, "\x02"), false, false},
      {"chunk size 0", data + "\x03" + Trailer(1, size, 0), false, false},
      {"length does not match", data + "\x03\x03" + Trailer(1, size, K), false, true},
      {"too short", "ptv3", false, false},
  };
  for (const Case& c : cases) {
    const std::string path = folder.Write("t.bin", c.file);
    File::Handle* handle = nullptr;
    ASSERT_TRUE(internal::OpenOn(local.stack, path.c_str(), File::MODE_READ_EXISTING_SHARED, &handle)) << c.what;
    Bitfield* bits = nullptr;
    EXPECT_EQ(ReadPartialFileTrailer(local.stack, handle, &bits, nullptr, nullptr, nullptr), c.trailer) << c.what;
    if (bits) GetBitfieldFactory()->Destroy(bits);
    if (c.file.size() >= size) {
      EXPECT_EQ(IsPartialFileTailComplete(local.stack, handle, size, c.file.size()), c.tailComplete) << c.what;
    }
    internal::CloseOn(local.stack, handle);
  }
}

TEST(SplitPartialFileTest, BitfieldLivesInTheMetaFile) {
  const uint64_t sizes[] = {0, 3 * K + 1};
  for (uint64_t size : sizes) {
    ScratchFolder folder;
    LocalStack local;
    const std::string path = folder / "split.bin";
    const std::string content = Pattern(size);
    SplitPartialFile* file = OpenSplitPartialFile(local.stack, path.c_str(), size, 9, nullptr);
    ASSERT_NE(file, nullptr) << size;
    EXPECT_EQ(fs::file_size(path), size);
    EXPECT_EQ(fs::file_size(path + ".meta"), 24 + Bytes(size)) << size;
    EXPECT_TRUE(fs::exists(path + ".lock"));
    if (size > 0) {
      ASSERT_TRUE(file->WriteChunks(content.data() + K, K, K));
      ASSERT_TRUE(file->WriteChunks(content.data() + 3 * K, 3 * K, 1));
      const std::string meta = ReadFileText(path + ".meta");
      EXPECT_EQ(meta.substr(0, 8), "PARTIAL1");
      EXPECT_EQ(meta[24], '\x0A');  // chunks 1 and 3
    }
    delete file;
    EXPECT_FALSE(fs::exists(path + ".lock"));
    EXPECT_TRUE(fs::exists(path + ".meta"));

    file = OpenSplitPartialFile(local.stack, path.c_str(), size, 9, nullptr);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->IsComplete(), size == 0);
    if (size > 0) {
      EXPECT_TRUE(file->IsRangeLocal(K, K));
      EXPECT_FALSE(file->IsRangeLocal(0, 1));
      std::string out(K, '\0');
      ASSERT_TRUE(file->Read(out.data(), K, K));
      EXPECT_EQ(out, content.substr(K, K));
    }
    delete file;
  }
}

// The holder deletes its lock file while it still holds it; an opener whose
// file was deleted between its open and its lock takes the lock again on the
// file the path names, so two holders never both write one bitfield.
TEST(LockFileTest, OneHolderAtATimeWhateverTheOrderOfReleaseAndOpen) {
  ScratchFolder folder;
  streaming_testing::FaultLayer fault;
  LocalStack local;
  const std::string path = folder / "race.bin.lock";

  fault.logLockFiles = true;
  LockFile lock;
  ASSERT_TRUE(lock.Acquire(fault.stack, path));
  lock.Release();
  EXPECT_EQ(fault.Log(), (std::vector<std::string>{"open", "delete", "close"}));
  EXPECT_FALSE(fs::exists(path));

  fault.deleteNextLockAfterOpen = true;
  File::Handle* first = CreateLockFile(fault.stack, path.c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(fs::exists(path));
  File::Handle* second = CreateLockFile(local.stack, path.c_str());
  EXPECT_EQ(second, nullptr) << "two holders of one lock";
  if (second) internal::CloseOn(local.stack, second);
  internal::CloseOn(fault.stack, first);
}

enum class Form { kSingle, kSplit };

PartialFileBase* OpenForm(Form form, File::Layer* stack, const std::string& path, uint64_t size, int32_t tag) {
  if (form == Form::kSingle) return OpenPartialFile(stack, path.c_str(), size, tag, nullptr);
  return OpenSplitPartialFile(stack, path.c_str(), size, tag, nullptr);
}

// Chunks are present only by the record the file keeps of them under its
// version tag: never by another version's record, and never by a length.
TEST(PartialFileFormsTest, OnlyTheFilesOwnRecordMakesChunksPresent) {
  struct Case {
    const char* what;
    Form first, second;  // the form that wrote chunk 1, the form that reopens
    int32_t firstTag, secondTag;
    bool present;  // chunk 1 after the reopen
  };
  const Case cases[] = {
      {"single, same tag", Form::kSingle, Form::kSingle, 3, 3, true},
      {"single, tag of the other sign", Form::kSingle, Form::kSingle, 3, -3, true},
      {"single, next version", Form::kSingle, Form::kSingle, 3, 4, false},
      {"split, same tag", Form::kSplit, Form::kSplit, 3, 3, true},
      {"split, tag of the other sign", Form::kSplit, Form::kSplit, 3, -3, true},
      {"split, next version", Form::kSplit, Form::kSplit, 3, 4, false},
      // The split form's data file has the file's exact length and no trailer.
      {"split files reopened in the single form", Form::kSplit, Form::kSingle, 3, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    LocalStack local;
    const std::string path = folder / "tagged.bin";
    const uint64_t size = 4 * K;
    const std::string content = Pattern(size);
    PartialFileBase* file = OpenForm(c.first, local.stack, path, size, c.firstTag);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->WriteChunks(content.data() + K, K, K));
    delete file;

    file = OpenForm(c.second, local.stack, path, size, c.secondTag);
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(file->IsComplete());
    EXPECT_FALSE(file->IsRangeLocal(0, 1));
    EXPECT_EQ(file->IsRangeLocal(K, K), c.present);
    std::string out(K, '\0');
    EXPECT_EQ(file->Read(out.data(), K, K), c.present);
    if (c.present) {
      EXPECT_EQ(out, content.substr(K, K));
    }
    delete file;
  }
}

}  // namespace
}  // namespace Corvanta::Storage
