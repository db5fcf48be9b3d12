/*
 * Runs EncodedFile over StoreFile, an in-memory inner file that records what reaches it, so tests
 * can check both the decoded bytes and the calls made below. Fixture opens an encoded object of
 * three blocks, and its ReadAt seeks and reads in one step. The cases cover reading at block
 * edges, the block cache, seeking, residency, clearing after damage, and writing an object and
 * reading it back.
 */
#include "kavo/EncodedFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kavo/MemoryFile.h"
#include "kavo/game/encoding/testsupport/KvbeBuilder.h"
#include "kavo/testsupport/LogCapture.h"

namespace kavo {
namespace {

using testing::Bytes;

// An inner file over a byte string that counts reads and records cleared ranges.
class StoreFile : public IFile {
 public:
  explicit StoreFile(Bytes bytes, bool writable = false) : bytes_(std::move(bytes)), writable_(writable) {}
  bool IsReadable() override { return true; }
  bool IsWritable() override { return writable_; }
  bool IsSeekable() override { return true; }
  // Everything counts as resident; the tests look at which span was asked for.
  bool IsResident(const FileSpan& span) override {
    residencyAsked.push_back(span);
    return true;
  }
  // Counts calls, including those that deliver nothing. At the end of the data it succeeds with
  // size 0.
  Error Read(void* buffer, size_t& size) override {
    ++reads;
    size_t n = position_ >= bytes_.size() ? 0 : std::min(size, bytes_.size() - position_);
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    size = n;
    return E_SUCCESS;
  }
  // Writing past the end grows the data and leaves a zero-filled gap, which is how the unwritten
  // header area appears until the header arrives.
  Error Write(const void* data, size_t& size) override {
    if (bytes_.size() < position_ + size) bytes_.resize(position_ + size);
    std::memcpy(bytes_.data() + position_, data, size);
    writes.push_back({position_, size});
    position_ += size;
    return E_SUCCESS;
  }
  uint64_t Tell() override { return position_; }
  // Absolute seeks are enough, because EncodedFileBase moves its inner file with origin 0 only.
  Error Seek(int64_t& offset, int origin) override {
    if (origin != 0) return E_INVALID_ARGUMENT;
    position_ = static_cast<size_t>(offset);
    return E_SUCCESS;
  }
  Error GetInfo(FileInfo& info) override {
    info.size = bytes_.size();
    info.flags = FI_SIZE_VALID;
    return E_SUCCESS;
  }
  Error Flush() override { return E_SUCCESS; }
  // Only records the range, starting at the current position; the bytes stay as they are.
  Error ClearData(uint64_t size) override {
    cleared.push_back({position_, size});
    return E_SUCCESS;
  }
  Error Close() override { return E_SUCCESS; }
  const char* GetName() override { return "store"; }

  Bytes bytes_;
  bool writable_;
  size_t position_ = 0;
  int reads = 0;
  std::vector<FileSpan> residencyAsked, cleared, writes;

 protected:
  // Instances live on the heap and are held through RefPtr; a protected destructor rules out
  // locals and a direct delete.
  ~StoreFile() override = default;
};

struct Object {
  Bytes plain;
  Bytes encoded;
};

// Three blocks of 1000, 1000 and 500 bytes, each a different byte pattern.
Object ThreeBlocks() {
  Object o;
  std::vector<testing::Block> blocks;
  for (int i = 0; i < 3; ++i) {
    Bytes part(i == 2 ? 500 : 1000, '\0');
    // The letters advance by 3, 4 and 5 per byte in the three blocks (a, d, g against a, e, i), so
    // data from the wrong block shows up in a comparison.
    for (size_t j = 0; j < part.size(); ++j) part[j] = static_cast<char>('a' + (j * (i + 3)) % 26);
    o.plain += part;
    // The first block's plain bytes appear unchanged in the encoded object; the corruption test
    // searches for them there.
    blocks.push_back({i == 1 ? testing::BlockZ(part) : testing::BlockN(part), uint32_t(part.size())});
  }
  o.encoded = testing::ObjectWithTable(blocks);
  return o;
}

// Passing a cSize other than 0 claims that decoded size instead of the true 2500, and withKey
// leaves out the E-key on request.
struct Fixture {
  Object object = ThreeBlocks();
  Corvanta::Lock::RefPtr<StoreFile> inner;
  Corvanta::Lock::RefPtr<EncodedFile> file;
  explicit Fixture(uint64_t cSize = 0, bool withKey = true) {
    inner = Corvanta::Lock::RefPtr<StoreFile>(new StoreFile(object.encoded));
    EncodedFileParams p;
    p.cSize = cSize ? cSize : object.plain.size();
    if (withKey) p.eKey = testing::EKeyOf(object.encoded);
    p.eSize = object.encoded.size();
    p.file = inner.Get();
    file = Corvanta::Lock::RefPtr<EncodedFile>(new EncodedFile(p));
  }
  // Returns just the bytes delivered. Without an error pointer the read must succeed; with one,
  // the caller judges the result.
  Bytes ReadAt(uint64_t offset, size_t size, Error* error = nullptr) {
    int64_t at = static_cast<int64_t>(offset);
    EXPECT_EQ(file->Seek(at, 0), E_SUCCESS);
    Bytes out(size, '\0');
    Error e = file->Read(out.data(), size);
    if (error)
      *error = e;
    else
      EXPECT_EQ(e, E_SUCCESS);
    out.resize(size);
    return out;
  }
};

TEST(EncodedFileTest, ReadsDecodeWholeAndAtAnyOffset) {
  Fixture f;
  struct Case {
    uint64_t offset;
    size_t size;
  };
  // Covers the whole object, single blocks, ranges across a block edge (990+30, 1999+2), a range
  // cut at the end (2400+500 gives 100 bytes), the end itself (2500+10 gives none) and a long
  // unaligned range.
  const Case cases[] = {{0, 2500}, {0, 1000}, {1000, 1000}, {990, 30}, {1999, 2}, {2400, 500}, {2500, 10}, {10, 2400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.size);
    Bytes got = f.ReadAt(c.offset, c.size);
    // substr cuts at the end just as Read should, but throws for a start behind the end, hence the
    // min.
    EXPECT_EQ(got, f.object.plain.substr(std::min<size_t>(c.offset, f.object.plain.size()), c.size));
  }
  EXPECT_TRUE(f.file->IsVerified());
}

TEST(EncodedFileTest, SameBlockTwiceIsServedFromTheCache) {
  Fixture f;
  f.ReadAt(1000, 10);  // loads block 1 into the cache
  // Matches the cached block exactly in offset and size, so it is copied from the cache.
  f.ReadAt(1000, 1000);
  int reads = f.inner->reads;
  EXPECT_EQ(f.ReadAt(1000, 1000), f.object.plain.substr(1000, 1000));
  // An unchanged count shows that the inner file was not touched for the repeated read.
  EXPECT_EQ(f.inner->reads, reads);
}

TEST(EncodedFileTest, DecodedSizeThatContradictsTheRecordIsAnInternalDataError) {
  // The object itself holds 2500 decoded bytes, so its block table contradicts the 1234 claimed
  // here.
  Fixture f(1234, false);
  test::LogCapture log;
  EXPECT_EQ(f.file->Initialize(), E_INTERNAL_DATA_ERROR);
  EXPECT_TRUE(log.Contains("file size mismatch for file"));
}

TEST(EncodedFileTest, SeekIsClippedToTheObject) {
  struct Case {
    int64_t start, offset;
    int origin;
    int64_t expected;
  };
  // In order: past the end, 5 before the end, relative past the end (2490 + 100), relative before
  // the start (10 - 50), and a plain absolute offset.
  const Case cases[] = {{0, 5, 2, 2500}, {0, -5, 2, 2495}, {2490, 100, 1, 2500}, {10, -50, 1, 0}, {0, 77, 0, 77}};
  for (const Case& c : cases) {
    Fixture f;
    int64_t start = c.start;
    ASSERT_EQ(f.file->Seek(start, 0), E_SUCCESS);
    int64_t offset = c.offset;
    ASSERT_EQ(f.file->Seek(offset, c.origin), E_SUCCESS);
    EXPECT_EQ(offset, c.expected);
    EXPECT_EQ(f.file->Tell(), static_cast<uint64_t>(c.expected));
  }
}

// The decoder runs ahead to block ends; the file's position is where reading stopped.
TEST(EncodedFileTest, TellAndRelativeSeekFollowTheReadPosition) {
  struct Case {
    uint64_t start;
    size_t read;
    int64_t step;
  };
  // For {990, 20, 100} reading stops at 1010 although block 1 was decoded up to 2000, and the step
  // must lead to 1110. For {1500, 0, 7} an empty read leaves the position at 1500, so the result
  // is 1507.
  const Case cases[] = {{0, 10, 5}, {0, 10, -3}, {1000, 1, 0}, {990, 20, 100}, {1500, 0, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << "+" << c.read << " then " << c.step);
    Fixture f;
    EXPECT_EQ(f.ReadAt(c.start, c.read), f.object.plain.substr(c.start, c.read));
    const uint64_t after = c.start + c.read;
    EXPECT_EQ(f.file->Tell(), after);
    int64_t offset = c.step;
    ASSERT_EQ(f.file->Seek(offset, 1), E_SUCCESS);
    EXPECT_EQ(offset, static_cast<int64_t>(after) + c.step);
    EXPECT_EQ(f.file->Tell(), static_cast<uint64_t>(offset));
    Bytes next(10, '\0');
    size_t n = next.size();
    // Reading on proves that the data, and not just the reported position, follows the seek.
    ASSERT_EQ(f.file->Read(next.data(), n), E_SUCCESS);
    EXPECT_EQ(next.substr(0, n), f.object.plain.substr(static_cast<size_t>(offset), 10));
  }
}

TEST(EncodedFileTest, ResidencyOfTheWholeObjectAsksForTheWholeEncodedSpan) {
  Fixture f;
  EXPECT_TRUE(f.file->IsResident({0, kSpanToEnd}));
  ASSERT_FALSE(f.inner->residencyAsked.empty());
  // The last question must cover the header too, so it spans the full encoded size and not just
  // the blocks.
  EXPECT_EQ(f.inner->residencyAsked.back(), (FileSpan{0, f.object.encoded.size()}));
}

TEST(EncodedFileTest, CorruptBlockIsClearedInTheInnerFile) {
  Fixture f;
  // Damage the first block's content (after the header and its mode byte).
  size_t at = f.object.encoded.find(f.object.plain.substr(0, 16));
  ASSERT_NE(at, Bytes::npos);
  // Flips a single bit; the block keeps its size, so only verification can notice.
  f.inner->bytes_[at + 3] ^= 0x40;
  test::LogCapture log;
  Error e = E_SUCCESS;
  // Ten bytes are less than a block, so this goes through LoadBlock, which runs the repair pass on
  // the data error.
  f.ReadAt(0, 10, &e);
  EXPECT_EQ(e, E_DATA_ERROR);
  ASSERT_FALSE(f.inner->cleared.empty());
  const FileSpan& cleared = f.inner->cleared.front();
  // Asks only that the cleared range contains the damaged byte, without fixing the exact block
  // limits.
  EXPECT_LE(cleared.offset, at + 3);
  EXPECT_GT(cleared.offset + cleared.size, at + 3) << "the damaged block is among the cleared bytes";
}

TEST(EncodedFileTest, WritingStagesBlocksAfterTheHeaderAndWritesTheHeaderLast) {
  Bytes plain(5000, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7);
  Corvanta::Lock::RefPtr<StoreFile> inner(new StoreFile("", true));
  EncodedFileParams p;
  p.cSize = plain.size();
  p.encodingSpec = "b:{1000*=z}";
  p.file = inner.Get();
  Corvanta::Lock::RefPtr<EncodedFile> file(new EncodedFile(p));
  ASSERT_TRUE(file->IsWritable());
  // Less than cSize, so the encoder is not done after this call and the header must still be
  // missing.
  size_t first = 3000;
  ASSERT_EQ(file->Write(plain.data(), first), E_SUCCESS);
  EXPECT_EQ(first, 3000u);
  ASSERT_FALSE(inner->writes.empty());
  EXPECT_GT(inner->writes.front().offset, 0u) << "the header area is reserved";
  // No write may touch offset 0 before the object is complete.
  for (const FileSpan& w : inner->writes) EXPECT_NE(w.offset, 0u);
  EXPECT_GT(file->Tell(), 0u);
  size_t rest = plain.size() - first;
  ASSERT_EQ(file->Write(plain.data() + first, rest), E_SUCCESS);
  EXPECT_EQ(inner->writes.back().offset, 0u) << "the header goes last";
  Key ekey = file->GetEKey();
  // The key obtained from the writer must equal the one computed from the stored bytes.
  EXPECT_EQ(ekey, testing::EKeyOf(inner->bytes_));
  size_t one = 1;
  char c;
  // Finishing the object does not end writing mode, so a read is still refused.
  EXPECT_EQ(file->Read(&c, one), E_INVALID_ARGUMENT);

  // Reading back what was written.
  EncodedFileParams r;
  // The reader needs the decoded size, the encoded size and the key, the last two taken from the
  // finished write.
  r.cSize = plain.size();
  r.eKey = ekey;
  r.eSize = inner->bytes_.size();
  r.file = inner.Get();
  Corvanta::Lock::RefPtr<EncodedFile> reader(new EncodedFile(r));
  Bytes back(plain.size(), '\0');
  size_t n = back.size();
  ASSERT_EQ(reader->Read(back.data(), n), E_SUCCESS);
  EXPECT_EQ(back, plain);
}

TEST(EncodedFileTest, WrittenObjectWithAnotherEKeyFailsTheFinalCheck) {
  Corvanta::Lock::RefPtr<StoreFile> inner(new StoreFile("", true));
  EncodedFileParams p;
  p.cSize = 100;
  p.encodingSpec = "b:{*=n}";
  p.eKey = Key::FromHex("00000000000000000000000000000000");
  p.file = inner.Get();
  Corvanta::Lock::RefPtr<EncodedFile> file(new EncodedFile(p));
  Bytes plain(100, 'x');
  size_t n = plain.size();
  test::LogCapture log;
  // All 100 bytes go in at once, so the encoder finishes and the key comparison takes place within
  // this call.
  EXPECT_EQ(file->Write(plain.data(), n), E_DATA_ERROR);
  EXPECT_TRUE(log.Contains("E-key mismatch after writing encoded file"));
}

// The object is created without any stored data: each read answers E_NOT_AVAILABLE, which GetInfo
// must turn into a successful, valid count of 0.
TEST(EncodedFileTest, ResidentSpansOfAnObjectWithoutResidentHeaderAreNone) {
  class Absent : public StoreFile {
   public:
    Absent() : StoreFile("") {}
    Error Read(void*, size_t& size) override {
      size = 0;
      return E_NOT_AVAILABLE;
    }
  };
  Corvanta::Lock::RefPtr<StoreFile> inner(new Absent);
  EncodedFileParams p;
  p.cSize = 100;
  p.eSize = 200;
  p.file = inner.Get();
  Corvanta::Lock::RefPtr<EncodedFile> file(new EncodedFile(p));
  FileSpan spans[2];
  FileInfo info;
  info.residentSpans = spans;
  info.residentSpanCapacity = 2;
  ASSERT_EQ(file->GetInfo(info), E_SUCCESS);
  EXPECT_EQ(info.residentSpanCount, 0u);
  EXPECT_TRUE(info.flags & FI_RESIDENT_SPANS_VALID);
  // The size is still reported, because it comes from the parameters and not from the header.
  EXPECT_EQ(info.size, 100u);
}

}  // namespace
}  // namespace kavo
