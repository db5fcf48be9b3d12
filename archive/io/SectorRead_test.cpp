/*
 * Checks sectored reading from end to end: BuildArchive makes an archive in memory, the fixture
 * writes it to a scratch folder and opens it through the library, and a FileStream reads it back
 * for comparison with generated content. Damage tests change the built bytes before opening and
 * expect the read to fail. Later suites add archives with MD5 blocks and look at stream ownership
 * and the file accessors.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/cipher/ScrambleConstants.h"
#include "archive/cipher/TableCipher.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/frame/FileAccessors.h"
#include "archive/io/FileStream.h"
#include "archive/io/SectorReadHandler.h"
#include "archive/lookup/IndexLookup.h"
#include "archive/tables/Tables.h"
#include "archive/testsupport/ArchiveBuilder.h"
#include "archive/testsupport/ArchiveOpener.h"
#include "archive/testsupport/ErrorText.h"
#include "archive/testsupport/ImplodeWriter.h"
#include "base/file/testsupport/ScratchFolder.h"

namespace {

using archive_testing::ArchiveLayout;
using archive_testing::BuildArchive;
using archive_testing::BuilderFile;
using archive_testing::BuiltArchive;
using System_Ulvik::FileStream;

constexpr uint32_t kSector = 512;  // sector shift 0

// Depends on the seed alone, with arithmetic that wraps at 32 bits, so a test sees the same bytes
// on each run. The mix of runs and digits gives the codecs something to shrink without making it
// trivial.
std::string Content(size_t size, uint32_t seed = 1) {
  std::string s;
  uint32_t x = seed;
  while (s.size() < size) {
    x = x * 1103515245 + 12345;
    if (x % 3 == 0)
      s.append(5 + x % 40, static_cast<char>('a' + x % 3));
    else
      s += "n" + std::to_string(x % 1000);
  }
  // The last piece appended may overshoot, so the text is cut to the exact size.
  s.resize(size);
  return s;
}

// Implodes a sector as literals plus one long copy of its first byte run,
// or gives the content back when that does not shrink it.
std::string ImplodeSector(const std::string& content) {
  archive_testing::ImplodeWriter writer(0, 6);
  size_t i = 0;
  while (i < content.size()) {
    size_t run = 1;
    while (i + run < content.size() && content[i + run] == content[i] && run < 500) ++run;
    writer.Literal(static_cast<uint8_t>(content[i]));
    // A run of 10 becomes one literal and a copy of 9 bytes from distance 1, which repeats the
    // byte just written. Shorter runs go out as single literals.
    if (run >= 4) {
      writer.Copy(static_cast<uint32_t>(run - 1), 1);
      i += run;
    } else {
      ++i;
    }
  }
  writer.End();
  const std::string block = writer.Bytes();
  // Handing back the content keeps stored and expanded length equal, which the reader takes as the
  // sign of an uncompressed sector.
  return block.size() < content.size() ? block : content;
}

// Holds one open archive at a time. Open closes the one before, so a test may call it in a loop;
// streams got from Stream belong to the test, which has to release them.
class SectorReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_testing::ClearErrorChain();
    // With repair on, damage might be mended instead of reported. The switch is global, so
    // TearDown sets it back for other tests.
    SFileSetRepairDisabled(true);
  }
  void TearDown() override {
    Close();
    SFileSetRepairDisabled(false);
  }

  bool Open(const std::string& bytes) {
    Close();
    // The counter gives each archive a file name of its own within the test.
    const std::string path = folder_.Write("s" + std::to_string(counter_++) + ".uvk", bytes);
    if (!archive_testing::OpenArchivePath(path, 0x800, &handle_)) return false;
    archive_ = GetArchivePtr(handle_, true);
    return archive_ != nullptr;
  }

  FileStream* Stream(const std::string& name) {
    const int32_t hash = FindHashEntry(archive_, name.c_str(), true);
    if (hash < 0) return nullptr;
    return System_Ulvik::OpenArchiveFileStream(archive_, name.c_str(), archive_->hashes[hash].blockIndex, 0);
  }

  // Reads [offset, offset + count) through a fresh stream; false on failure.
  bool ReadRange(const std::string& name, uint64_t offset, uint32_t count, std::string* out,
                 FileStream* keep = nullptr) {
    // A kept stream carries its tables and scratch sector from one read to the next, so a series
    // of reads also tests that state.
    FileStream* stream = keep ? keep : Stream(name);
    if (stream == nullptr) return false;
    out->assign(count, '\0');
    uint32_t done = count;
    const bool ok = stream->Read(out->data(), offset, &done);
    // Trims to the bytes delivered, which near the end of the file are fewer than asked for; a
    // failure leaves nothing.
    out->resize(ok ? done : 0);
    if (!keep) stream->Release();
    return ok;
  }

  void Close() {
    // The reference taken in Open is given back before the handle is closed.
    if (archive_) ReleaseArchive(archive_);
    if (handle_) SFileCloseArchive(handle_);
    archive_ = nullptr;
    handle_ = 0;
  }

  Corvanta::File::testing::ScratchFolder folder_;
  int counter_ = 0;
  ArchiveHandle handle_ = 0;
  Archive* archive_ = nullptr;
};

using archive_testing::Sectored;

// The smallest layout the sector tests need: one file, and sectors of 512 bytes so that short
// contents already span several.
ArchiveLayout OneFile(const BuilderFile& file) {
  ArchiveLayout layout;
  layout.version = 1;
  layout.sectorShift = 0;
  layout.files = {file};
  return layout;
}

TEST_F(SectorReadTest, EveryCodecAndPairReadsBackEncipheredOrNot) {
  // Five full sectors and one of 77 bytes, so the short last sector is covered for each codec.
  const std::string content = Content(5 * kSector + 77);
  // Pairs combine the values of their parts: 0x22 is 0x20 with 0x02, and 0x30 is 0x20 with 0x10.
  // Implode has no method list, because its sectors come from ImplodeSector.
  struct Codec {
    const char* what;
    std::vector<System_SComp::CompressionItem> methods;
    bool implode;
  } codecs[] = {
      {"zlib", {{0x02, 0}}, false},
      {"bzip2", {{0x10, 0}}, false},
      {"lzma", {{0x12, 0}}, false},
      {"sparse", {{0x20, 0}}, false},
      {"sparse+zlib", {{0x22, 0}}, false},
      {"sparse+bzip2", {{0x30, 0}}, false},
      {"best of three", {{0x02, 1}, {0x10, 0}, {0x20, 0}}, false},
      {"implode", {}, true},
  };
  for (const Codec& codec : codecs) {
    // Round 0 is plain, round 1 enciphers and adds checksums, and round 2 enciphers with a key
    // adjusted by position and size.
    for (int crypt = 0; crypt < 3; ++crypt) {
      BuilderFile file = Sectored("dir/file.bin", content);
      file.methods = codec.methods;
      if (codec.implode) file.sectorEncoder = ImplodeSector;
      file.encrypted = crypt > 0;
      file.keyAdjusted = crypt == 2;
      file.checksums = crypt == 1;
      ASSERT_TRUE(Open(BuildArchive(OneFile(file)).bytes)) << codec.what;
      std::string out;
      ASSERT_TRUE(ReadRange("dir/file.bin", 0, static_cast<uint32_t>(content.size()), &out))
          << codec.what << " crypt " << crypt << " " << archive_testing::NewestErrorText();
      EXPECT_TRUE(out == content) << codec.what << " crypt " << crypt;
    }
  }
}

TEST_F(SectorReadTest, ReadsAtEveryOffsetAndLengthClass) {
  // Sizes on both sides of a sector border, where the number of sectors and the length of the last
  // one change.
  for (size_t size : {size_t{1}, size_t{kSector - 1}, size_t{kSector}, size_t{kSector + 1}, size_t{3 * kSector},
                      size_t{3 * kSector + 7}}) {
    const std::string content = Content(size, static_cast<uint32_t>(size));
    BuilderFile file = Sectored("f", content);
    file.checksums = true;
    ASSERT_TRUE(Open(BuildArchive(OneFile(file)).bytes));
    FileStream* stream = Stream("f");
    ASSERT_NE(stream, nullptr);
    const uint32_t lengths[] = {1, 10, kSector - 1, kSector, kSector + 3, 2 * kSector + 5, 0xFFFFFFFF};
    // The uneven steps visit 0, 251, 381, 511 and 762, so reads start on a border, inside a sector
    // and on a sector's last byte.
    for (uint64_t offset = 0; offset < size; offset += (offset % 7 == 0 ? 251 : 130)) {
      for (uint32_t length : lengths) {
        std::string out;
        // 0xFFFFFFFF stands for the whole size here, because ReadRange allocates as many bytes as
        // it is asked for. Reads that pass the end must be shortened just as substr shortens the
        // expected text.
        ASSERT_TRUE(ReadRange("f", offset, length == 0xFFFFFFFF ? static_cast<uint32_t>(size) : length, &out, stream))
            << size << " @" << offset << "+" << length;
        const std::string expected = content.substr(offset, length);
        EXPECT_TRUE(out == expected) << size << " @" << offset << "+" << length;
      }
    }
    std::string out;
    EXPECT_TRUE(ReadRange("f", size, 10, &out, stream));  // at the end: nothing, and no failure
    EXPECT_TRUE(out.empty());
    // One byte past the end is an error, unlike a read at exactly the end.
    EXPECT_FALSE(ReadRange("f", size + 1, 10, &out, stream));
    EXPECT_EQ(archive_testing::NewestErrorCode(), 87);
    stream->Release();
  }
}

TEST_F(SectorReadTest, SingleUnitFilesHaveNoTable) {
  const std::string content = Content(3000);
  for (bool encrypted : {false, true}) {
    BuilderFile file = Sectored("one.dat", content);
    file.singleUnit = true;
    file.encrypted = encrypted;
    ASSERT_TRUE(Open(BuildArchive(OneFile(file)).bytes));
    std::string out;
    ASSERT_TRUE(ReadRange("one.dat", 0, 3000, &out));
    EXPECT_TRUE(out == content);
    // A read from the middle of the unit: the piece is expanded as a whole, and 17 bytes are
    // copied out of it.
    ASSERT_TRUE(ReadRange("one.dat", 1000, 17, &out));
    EXPECT_EQ(out, content.substr(1000, 17));
  }
}

// Three sectors need a table of 16 bytes, and the spare entry makes it 20. The first offset alone
// would therefore suggest checksums; the spare entry's value has to rule them out.
TEST_F(SectorReadTest, ASpareTableEntryIsNotAChecksumTable) {
  const std::string content = Content(2 * kSector + 9);
  BuilderFile file = Sectored("f", content);
  file.tableWithSpareEntry = true;
  ASSERT_TRUE(Open(BuildArchive(OneFile(file)).bytes));
  std::string out;
  ASSERT_TRUE(ReadRange("f", 0, static_cast<uint32_t>(content.size()), &out));
  EXPECT_TRUE(out == content);
}

// Damage of every kind is detected; nothing is read or written out of bounds.
TEST_F(SectorReadTest, CorruptionIsDetected) {
  // Five sectors, so entries 0 to 5 bound the data and entry 6, where there is one, ends the
  // checksum table.
  const std::string content = Content(4 * kSector + 100);
  struct Damage {
    const char* what;
    // Without checksums, changed data shows only when a sector fails to expand to its exact
    // length.
    bool checksums;
    // offset into the file's stored bytes, computed from its layout
    uint64_t (*where)(const archive_testing::StoredFile& stored);
    bool rewriteTable;  // the damage is a changed offset table entry
    uint32_t entry;
    int64_t delta;
  } cases[] = {
      {"a data byte under a checksum", true,
       [](const archive_testing::StoredFile& s) -> uint64_t { return s.table[1] + 3; }, false, 0, 0},
      {"a data byte without checksums", false,
       [](const archive_testing::StoredFile& s) -> uint64_t { return s.table[2] + 1; }, false, 0, 0},
      {"a checksum table byte", true,
       [](const archive_testing::StoredFile& s) -> uint64_t { return s.checksumStart + 2; }, false, 0, 0},
      {"offsets not increasing", false, nullptr, true, 2, -400},
      {"offset past the stored bytes", false, nullptr, true, 5, 100000},
      {"stored sector longer than its content", false, nullptr, true, 1, -(int64_t{kSector} + 50)},
      {"checksum table longer than its entries", true, nullptr, true, 6, 1000},
  };
  for (const Damage& c : cases) {
    BuilderFile file = Sectored("f", content);
    file.checksums = c.checksums;
    BuiltArchive built = BuildArchive(OneFile(file));
    const archive_testing::StoredFile& stored = built.stored[0];
    const uint64_t base = built.headerOffset + built.filePositions[0];
    if (c.rewriteTable) {
      // Computed in 64 signed bits, so a negative delta works, and then cut to the 32 bits of a
      // table entry.
      const uint32_t value = static_cast<uint32_t>(static_cast<int64_t>(stored.table[c.entry]) + c.delta);
      archive_testing::PutU32(&built.bytes, base + 4 * c.entry, value);
    } else {
      // XOR with a value other than 0 is sure to change the byte, whatever it was.
      built.bytes[base + c.where(stored)] ^= 0x5A;
    }
    ASSERT_TRUE(Open(built.bytes)) << c.what;
    std::string out;
    EXPECT_FALSE(ReadRange("f", 0, static_cast<uint32_t>(content.size()), &out)) << c.what;
    // A failed read must also leave a reason in the error chain.
    EXPECT_FALSE(archive_testing::NewestErrorText().empty()) << c.what;
  }
}

TEST_F(SectorReadTest, MovedFileWithAdjustedKeyNoLongerDeciphers) {
  const std::string content = Content(2 * kSector);
  BuilderFile file = Sectored("moved.bin", content);
  file.encrypted = true;
  file.keyAdjusted = true;
  ArchiveLayout layout = OneFile(file);
  BuiltArchive built = BuildArchive(layout);
  // The same stored bytes behind a longer file in front: the key no longer fits.
  ArchiveLayout shifted;
  shifted.version = 1;
  shifted.sectorShift = 0;
  // 64 bytes in front are enough to give the file behind them another position, and with it
  // another adjusted key.
  shifted.files = {{"pad", std::string(64, 'p')}};
  BuiltArchive padded = BuildArchive(shifted);
  BuilderFile raw;
  raw.name = "moved.bin";
  raw.data = built.stored[0].bytes;
  // Keeps the cipher and key flags of the first archive, so the reader tries to decipher the bytes
  // as before.
  raw.flags = built.stored[0].flags;
  shifted.files.push_back(raw);
  BuiltArchive moved = BuildArchive(shifted);
  // The plain entry holds the stored bytes; fix its file size to the content's.
  const uint64_t blockTable = moved.headerOffset + moved.blockPosition;
  // Two entries of 16 bytes each; the moved file is the second, so its size field lies at 16 + 8.
  std::string table = moved.bytes.substr(blockTable, 32);
  DecryptBlock(table.data(), 32, System_Ulvik::Scramble::kBlockTableKey);
  // The size also enters the key. Once it is put right, the position is the one input that
  // differs.
  archive_testing::PutU32(&table, 16 + 8, static_cast<uint32_t>(content.size()));
  EncryptBlock(table.data(), 32, System_Ulvik::Scramble::kBlockTableKey);
  moved.bytes.replace(blockTable, 32, table);
  (void)padded;
  ASSERT_TRUE(Open(moved.bytes));
  std::string out;
  EXPECT_FALSE(ReadRange("moved.bin", 0, static_cast<uint32_t>(content.size()), &out));
  // The counterpart: the same stored bytes at their first position still decipher, so the failure
  // above comes from the move.
  ASSERT_TRUE(Open(built.bytes));
  EXPECT_TRUE(ReadRange("moved.bin", 0, static_cast<uint32_t>(content.size()), &out));
  EXPECT_TRUE(out == content);
}

// The content is 2058 bytes in five sectors. The cases cover the whole file, a start past the end,
// ten bytes inside sector 1, two bytes on either side of the first border, and a range that passes
// the file's end and stops at sector 4.
TEST_F(SectorReadTest, PhysicalSpanCoversTheStoredSectors) {
  const std::string content = Content(4 * kSector + 10);
  BuiltArchive built = BuildArchive(OneFile(Sectored("f", content)));
  ASSERT_TRUE(Open(built.bytes));
  const archive_testing::StoredFile& stored = built.stored[0];
  FileStream* stream = Stream("f");
  ASSERT_NE(stream, nullptr);
  struct Case {
    uint64_t offset;
    uint32_t count;
    uint64_t spanOffset;
    uint32_t spanCount;
  } cases[] = {
      {0, static_cast<uint32_t>(content.size()), 0, static_cast<uint32_t>(stored.bytes.size())},
      {content.size() + 5, 10, stored.bytes.size(), 0},
      {kSector + 1, 10, stored.table[1], stored.table[2] - stored.table[1]},
      {kSector - 1, 2, stored.table[0], stored.table[2] - stored.table[0]},
      {4 * kSector, 100, stored.table[4], stored.table[5] - stored.table[4]},
  };
  for (const Case& c : cases) {
    System_Ulvik::IORequest request;
    request.code = System_Ulvik::IO_GET_PHYSICAL_ADDRESS_SPAN;
    request.offset = c.offset;
    request.count = c.count;
    ASSERT_TRUE(System_Ulvik::SendRequest(stream, &request)) << c.offset;
    EXPECT_EQ(request.offset, c.spanOffset) << c.offset;
    EXPECT_EQ(request.count, c.spanCount) << c.offset;
  }
  stream->Release();
}

TEST_F(SectorReadTest, PlainFilesReadTheirStoredBytes) {
  ArchiveLayout layout;
  // The second file carries a cipher flag but no compression, and its text is expected back
  // exactly as stored.
  layout.files = {{"plain.txt", "stored as it is"}, {"crypt.txt", "enciphered bits but no compression", 0x80010000}};
  ASSERT_TRUE(Open(BuildArchive(layout).bytes));
  std::string out;
  // Only 8 of the 15 bytes follow offset 7, so the 100 asked for shrink to those.
  ASSERT_TRUE(ReadRange("plain.txt", 7, 100, &out));
  EXPECT_EQ(out, "as it is");
  ASSERT_TRUE(ReadRange("crypt.txt", 0, 100, &out));
  EXPECT_EQ(out, "enciphered bits but no compression");
}

TEST_F(SectorReadTest, WritingStreamsAreRefused) {
  ASSERT_TRUE(Open(BuildArchive(OneFile(Sectored("f", Content(100)))).bytes));
  const int32_t hash = FindHashEntry(archive_, "f", true);
  ASSERT_GE(hash, 0);
  EXPECT_EQ(System_Ulvik::OpenArchiveFileStream(archive_, "f", archive_->hashes[hash].blockIndex, 0x4), nullptr);
}

}  // namespace

namespace {

// The same fixture under another suite name, for archives whose stored bytes are covered by MD5
// digests.
class MD5BlockTest : public SectorReadTest {};

// blockSize counts stored bytes, not content, so its borders are independent of the sectors'.
ArchiveLayout WithBlocks(const BuilderFile& file, int32_t blockSize) {
  ArchiveLayout layout;
  layout.version = 3;
  layout.sectorShift = 0;
  layout.rawChunkSize = blockSize;
  layout.files = {file};
  return layout;
}

TEST_F(MD5BlockTest, EveryRangeIsCheckedAndReadsBack) {
  const std::string content = Content(6 * kSector + 33);
  for (bool sectored : {true, false}) {
    BuilderFile file = sectored ? Sectored("f", content) : BuilderFile{"f", content};
    file.checksums = sectored;
    // 700 is no multiple of 512, so block and sector borders fall in different places and a read
    // has to satisfy both.
    ASSERT_TRUE(Open(BuildArchive(WithBlocks(file, 700)).bytes));
    FileStream* stream = Stream("f");
    ASSERT_NE(stream, nullptr);
    // 699 and 700 lie on either side of the first block border in the unsectored file; 3071 is the
    // last byte of the sixth sector.
    for (uint64_t offset : {0ull, 1ull, 699ull, 700ull, 1000ull, 3071ull}) {
      for (uint32_t length : {1u, 10u, 700u, 1400u, 2500u, 0xFFFFFFFFu}) {
        std::string out;
        const uint32_t n = length == 0xFFFFFFFF ? static_cast<uint32_t>(content.size()) : length;
        ASSERT_TRUE(ReadRange("f", offset, n, &out, stream)) << sectored << " @" << offset << "+" << length;
        EXPECT_TRUE(out == content.substr(offset, n)) << sectored << " @" << offset << "+" << length;
      }
    }
    stream->Release();
  }
}

// The offset table of a one-sector file may end the stored data: only the
// entries the stored size holds are read, none past it.
TEST_F(MD5BlockTest, TinySectoredFilesReadBack) {
  // Each content fits one sector. The ones of 1 and 3 bytes hold no whole 32-bit word, so their
  // data stays as it is even when the file is enciphered.
  for (const std::string& content : {std::string("x"), std::string("abc"), std::string(40, 'z'), Content(kSector)}) {
    for (bool encrypted : {false, true}) {
      BuilderFile file = Sectored("dir/tiny", content);
      file.encrypted = encrypted;
      ASSERT_TRUE(Open(BuildArchive(WithBlocks(file, 1024)).bytes));
      std::string out;
      EXPECT_TRUE(ReadRange("dir/tiny", 0, static_cast<uint32_t>(content.size()), &out))
          << content.size() << " " << encrypted;
      EXPECT_EQ(out, content) << encrypted;
    }
  }
}

TEST_F(MD5BlockTest, AChangedStoredByteFailsItsBlock) {
  const std::string content = Content(5 * kSector);
  for (bool sectored : {true, false}) {
    BuilderFile file = sectored ? Sectored("f", content) : BuilderFile{"f", content};
    BuiltArchive built = BuildArchive(WithBlocks(file, 1024));
    const uint64_t base = built.headerOffset + built.filePositions[0];
    const uint64_t stored = built.stored[0].bytes.size();
    // In the sectored file the fifth byte from the end is hit, in the last sector's data or close
    // to it; in the plain file byte 1500, which is in block 1.
    const uint64_t at = sectored ? stored - 5 : 1500;
    built.bytes[base + at] ^= 0x01;
    const uint64_t block = at / 1024;
    // The last block covers just what is left of the stored bytes, and the message names that
    // length.
    const uint64_t length = std::min<uint64_t>(1024, stored - block * 1024);
    ASSERT_TRUE(Open(built.bytes));
    archive_testing::ClearErrorChain();
    std::string out;
    EXPECT_FALSE(ReadRange("f", 0, static_cast<uint32_t>(content.size()), &out)) << sectored;
    // The chain must hold two messages for the same block and length that differ only in the
    // number before the final 0.
    const std::string text =
        "ValidateBlock - ValidateBlock fail " + std::to_string(block) + " " + std::to_string(length) + " ";
    EXPECT_TRUE(archive_testing::ChainHolds(text + "3 0")) << sectored;
    EXPECT_TRUE(archive_testing::ChainHolds(text + "1 0")) << sectored;
    if (!sectored) {
      // Block 0 is intact: a read that stays inside it still succeeds.
      EXPECT_TRUE(ReadRange("f", 10, 100, &out));
      EXPECT_EQ(out, content.substr(10, 100));
    }
  }
}

// The 20 bytes lie inside sector 2, but a block can be checked only as a whole, so the span has to
// grow to block borders on both sides.
TEST_F(MD5BlockTest, SpansWidenToWholeBlocks) {
  const std::string content = Content(8 * kSector);
  BuiltArchive built = BuildArchive(WithBlocks(Sectored("f", content), 1024));
  ASSERT_TRUE(Open(built.bytes));
  const archive_testing::StoredFile& stored = built.stored[0];
  FileStream* stream = Stream("f");
  ASSERT_NE(stream, nullptr);
  System_Ulvik::IORequest request;
  request.code = System_Ulvik::IO_GET_PHYSICAL_ADDRESS_SPAN;
  request.offset = 2 * kSector + 10;
  request.count = 20;
  ASSERT_TRUE(System_Ulvik::SendRequest(stream, &request));
  // Rounds down to a block start: an offset of 1300 becomes 1024.
  const uint64_t start = stored.table[2] / 1024 * 1024;
  // Rounds up, so 1600 becomes 2048, but not past the stored bytes, since the last block may be
  // short.
  const uint64_t end = std::min<uint64_t>((stored.table[3] + 1023) / 1024 * 1024, stored.bytes.size());
  EXPECT_EQ(request.offset, start);
  EXPECT_EQ(request.count, end - start);
  stream->Release();
}

}  // namespace

namespace {

// Opens the same bytes twice: the stream reads from archive_ but names the other archive as its
// owner. Closing the owner succeeds at once, yet its handle stays valid until the stream is
// released.
TEST_F(SectorReadTest, AStreamHoldsItsOwnerArchiveUntilReleased) {
  const std::string bytes = BuildArchive(OneFile(Sectored("f", Content(700)))).bytes;
  ArchiveHandle owner = 0;
  ASSERT_TRUE(archive_testing::OpenArchivePath(folder_.Write("owner.uvk", bytes), 0x800, &owner));
  ASSERT_TRUE(Open(bytes));
  const int32_t hash = FindHashEntry(archive_, "f", true);
  FileStream* stream = System_Ulvik::OpenArchiveFileStream(archive_, "f", archive_->hashes[hash].blockIndex, 0, owner);
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(SFileCloseArchive(owner));
  EXPECT_NE(GetArchivePtr(owner, false), nullptr);  // kept alive by the stream
  ArchiveFileHandle cell{stream};
  EXPECT_EQ(SFileGetFileArchive(&cell), owner);
  stream->Release();
  EXPECT_EQ(GetArchivePtr(owner, false), nullptr);
  // A stale owner fails the open.
  EXPECT_EQ(System_Ulvik::OpenArchiveFileStream(archive_, "f", archive_->hashes[hash].blockIndex, 0, owner), nullptr);
}

TEST_F(SectorReadTest, LocalOnlySpansAnswerWhenNothingIsStreamed) {
  const std::string content = Content(3 * kSector + 5);
  BuiltArchive built = BuildArchive(OneFile(Sectored("f", content)));
  ASSERT_TRUE(Open(built.bytes));
  FileStream* stream = Stream("f");
  System_Ulvik::IORequest request;
  request.code = System_Ulvik::IO_GET_PHYSICAL_ADDRESS_SPAN;
  // Bytes 515 to 518 lie in sector 1, so the tables must be loaded to answer, and that has to work
  // under the local-only restriction too.
  request.offset = kSector + 3;
  request.count = 4;
  request.openFlags = 1;  // local only
  ASSERT_TRUE(System_Ulvik::SendRequest(stream, &request));
  EXPECT_EQ(request.offset, built.stored[0].table[1]);
  stream->Release();
}

TEST_F(SectorReadTest, FileCellAccessorsDescribeTheStream) {
  BuilderFile file = Sectored("dir/named.bin", Content(3000));
  file.encrypted = true;
  ASSERT_TRUE(Open(BuildArchive(OneFile(file)).bytes));
  ArchiveFileHandle cell{Stream("dir/named.bin")};
  ASSERT_NE(cell.stream, nullptr);
  EXPECT_EQ(SFileGetFileFlags(&cell), 0x80010200u);
  EXPECT_EQ(SFileGetFileArchive(&cell), handle_);
  char name[64];
  EXPECT_TRUE(SFileGetFileName(&cell, name, sizeof name));
  EXPECT_STREQ(name, "dir/named.bin");
  EXPECT_TRUE(IsFileDataLocal(&cell, false));
  EXPECT_FALSE(CanCopyFileFast(&cell, handle_, 0, 0));  // enciphered: flag bits 16-19
  // Releasing empties the cell. From then on the flags read as 0, and flushing or resizing reports
  // success with nothing to act on.
  SFileReleaseFileStream(&cell);
  EXPECT_EQ(cell.stream, nullptr);
  EXPECT_EQ(SFileGetFileFlags(&cell), 0u);
  EXPECT_TRUE(SFileFlushStream(&cell));
  EXPECT_TRUE(SFileSetStreamSize(&cell, 10));

  ArchiveFileHandle plain{Stream("dir/named.bin")};
  // Changes the entry held by this stream and drops the cipher bit that forbade the fast copy
  // above; the archive file is not touched.
  plain.stream->entry.flags = 0x80000200;
  EXPECT_TRUE(CanCopyFileFast(&plain, handle_, 0, 0));
  // The last two arguments are tried one at a time, and a value other than 0 in either rules the
  // fast copy out.
  EXPECT_FALSE(CanCopyFileFast(&plain, handle_, 0x100000, 0));
  EXPECT_FALSE(CanCopyFileFast(&plain, handle_, 0, 5));
  SFileReleaseFileStream(&plain);
}

}  // namespace
