// Delta files and patch chains, built from the byte layouts by the tests.
#include "archive/io/DeltaLayer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/api/ArchiveCreate.h"
#include "archive/api/FileCreate.h"
#include "archive/api/FileOpen.h"
#include "archive/api/FileServices.h"
#include "archive/format/OpenArchive.h"
#include "archive/frame/ArchiveErrors.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/patch/Patch.h"
#include "archive/testsupport/ApiFixture.h"
#include "archive/testsupport/ErrorText.h"
#include "archive/testsupport/PatchWriter.h"
#include "base/hash/Hex.h"
#include "base/hash/MD5.h"

namespace {

using archive_api_testing::ApiTest;
using archive_testing::BuilderFile;

using archive_testing::DeltaHeader;
using archive_testing::Md5;
using archive_testing::U32;

// The text depends on n alone, so a test can call this again to get the expected bytes. The factor
// n + 3 changes the numbers in the lines: version 0 counts 0, 3, 6 and version 1 counts 0, 4, 8,
// both wrapping below 97. Together with the version number in the lines this spreads the
// differences over the whole text.
std::string Version(int n) {
  std::string text;
  for (int i = 0; text.size() < 3000; ++i)
    text += "entry " + std::to_string(i * (n + 3) % 97) + " of version " + std::to_string(n) + "\n";
  return text.substr(0, 3000 + 100 * n);
}

// Both texts go to the chunk writer as well as to the diff, because the patch names the MD5 of its
// source and of its result. Later tests rely on the byte positions: the target digest starts at
// byte 40 and the PTCH and MD5_ heads end at byte 56.
std::string Patch(const std::string& from, const std::string& to) {
  return archive_testing::PtchPatch("BSDP", archive_testing::SimpleBsdiff40(from, to), from, to);
}

// One archive: "data.bin" (plain, or a delta whose result is `content`),
// its listfile, and attributes holding the file's MD5.
archive_testing::ArchiveLayout Level(const std::string& content, const std::string& stored, bool delta) {
  // The data file must stay the first entry of the layout. Other tests reach it as files[0] and
  // filePositions[0].
  BuilderFile data;
  data.name = "data.bin";
  data.data = stored;
  if (delta) {
    data.flags = 0x80100000;
    // A delta's entry gives the size after patching, while data.data holds the header and patch,
    // so the two lengths differ.
    data.fileSize = content.size();
  }
  archive_testing::ArchiveLayout layout = archive_api_testing::WithListfile({data});
  BuilderFile attributes;
  attributes.name = "(attributes)";
  // The digest list has one 16-byte slot per file in layout order. The first is the MD5 of the
  // patched content, not of the stored delta; the 32 zero bytes fill the slots of the listfile and
  // of the attributes themselves.
  attributes.data = U32(100) + U32(4) + Md5(content) + std::string(32, '\0');
  layout.files.push_back(attributes);
  return layout;
}

// Chains are built so that levels_[i] reads as versions[i] and has priority i + 1, which makes a
// later version win a search over all open archives. An archive opened through Open and then
// closed by a test is also passed to Forget, so the fixture no longer counts it as open.
class DeltaTest : public ApiTest {
 protected:
  // Archives of priority 1 (base) and up, one per level of the chain.
  void OpenChain(const std::vector<std::string>& versions, int damagedLevel = -1,
                 std::string (*damage)(const std::string&, const std::string&) = nullptr) {
    for (size_t i = 0; i < versions.size(); ++i) {
      std::string stored = versions[i];
      // The base is stored plain, so a damagedLevel of 0 changes nothing, and the default -1
      // matches no level. For a higher level damage must not be null. It receives the bare patch
      // and the source text and returns the complete stored bytes, so it has to add the delta
      // header itself.
      if (i > 0) {
        const std::string patch = Patch(versions[i - 1], versions[i]);
        stored = static_cast<int>(i) == damagedLevel ? damage(patch, versions[i - 1]) : DeltaHeader(patch) + patch;
      }
      const std::string path = WriteArchive("level" + std::to_string(i) + ".uvk", Level(versions[i], stored, i > 0));
      levels_.push_back(Open(path, static_cast<uint32_t>(i + 1)));
    }
  }

  // Archive 0 searches the open archives by priority; a handle starts the search at that level.
  // Failure is returned as a text of its own, so a comparison with expected content fails visibly
  // even when the caller passes no ok.
  static std::string Load(ArchiveHandle archive, bool* ok = nullptr) {
    void* buffer = nullptr;
    uint32_t size = 0;
    const bool loaded = SFileLoadFile(archive, "data.bin", &buffer, &size, 0, 0);
    if (ok) *ok = loaded;
    if (!loaded) return "<failed>";
    // The text is copied out first because the buffer belongs to the library and is gone after
    // SFileUnloadFile. A failed load returns earlier and has no buffer to give back.
    std::string text(static_cast<const char*>(buffer), size);
    SFileUnloadFile(buffer);
    return text;
  }

  std::vector<ArchiveHandle> levels_;
};

// Three levels are the smallest chain in which a delta's source is itself a delta.
TEST_F(DeltaTest, AChainIsReadByApplyingEveryLevelFromTheBase) {
  const std::vector<std::string> versions = {Version(0), Version(1), Version(2)};
  OpenChain(versions);
  EXPECT_EQ(Load(0), versions[2]);           // the newest archive holds the top of the chain
  EXPECT_EQ(Load(levels_[1]), versions[1]);  // the middle level's source is searched below it
  EXPECT_EQ(Load(levels_[0]), versions[0]);

  ArchiveFileHandle* file = nullptr;
  ASSERT_TRUE(SFileOpenFile(levels_[2], "data.bin", 0, &file));
  // The size is asked before the first read, so it has to come from the entry and not from a
  // finished patch.
  EXPECT_EQ(SFileGetFileSize(file), versions[2].size());
  // Partial reads share one patched copy; a read at the end gives nothing.
  std::string part(100, '\0');
  uint32_t read = 0;
  SFileSetFilePosition(file, 50);
  ASSERT_TRUE(SFileReadFile(file, part.data(), 100, &read));
  EXPECT_EQ(part, versions[2].substr(50, 100));
  // The second read sits in the last 10 bytes, far from the first, so a stream that kept just the
  // range it was asked for would fail here.
  SFileSetFilePosition(file, versions[2].size() - 10);
  ASSERT_TRUE(SFileReadFile(file, part.data(), 10, &read));
  EXPECT_EQ(part.substr(0, 10), versions[2].substr(versions[2].size() - 10));
  uint8_t source[16], target[16];
  // The source digest is that of the level directly below, versions[1], and not that of the base
  // at the bottom of the chain.
  ASSERT_TRUE(System_Ulvik::GetDeltaDigests(file, source, target));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(target), 16), Md5(versions[2]));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(source), 16), Md5(versions[1]));
  SFileCloseFile(file);
}

// No base archive is opened here. The read can succeed because a raw open looks for no source and
// applies nothing.
TEST_F(DeltaTest, RawDeltaArchivesGiveThePatchBytes) {
  const std::vector<std::string> versions = {Version(0), Version(1)};
  const std::string patch = Patch(versions[0], versions[1]);
  const std::string path = WriteArchive("raw.uvk", Level(versions[1], DeltaHeader(patch) + patch, true));
  const ArchiveHandle raw = Open(path, 1, System_Ulvik::kArchiveRawDelta);
  ArchiveFileHandle* file = nullptr;
  ASSERT_TRUE(SFileOpenFile(raw, "data.bin", 0, &file));
  // In raw mode the size is that of the patch alone. The 28-byte delta header in front of it is
  // neither counted nor returned.
  EXPECT_EQ(SFileGetFileSize(file), patch.size());
  std::string out(patch.size(), '\0');
  uint32_t read = 0;
  ASSERT_TRUE(SFileReadFile(file, out.data(), static_cast<uint32_t>(out.size()), &read));
  EXPECT_EQ(out, patch);
  SFileCloseFile(file);
}

// Each case stores a different kind of broken delta and expects the load to fail with a given text
// in the error chain. The last part of each pass opens the file again and checks that repeated
// reads keep failing.
TEST_F(DeltaTest, DamagedDeltasAndMissingSourcesFailTheRead) {
  struct Case {
    const char* name;
    std::string (*damage)(const std::string& patch, const std::string& source);
    // An empty text means that the failure alone is checked and the error chain is not searched.
    std::string text;
    bool withBase = true;
    const char* also = nullptr;  // another text the chain must hold
  };
  // The lambdas return header plus patch. The mark 0x80000001 appears in its error text as a
  // signed 32-bit number, hence -2147483647. The length case claims 1 << 30 bytes for a patch of a
  // few thousand.
  const Case cases[] = {
      {"header mark", [](const std::string& p, const std::string&) { return DeltaHeader(p, 0x80000001) + p; },
       "ReadAndInitializeMetadata - meta corrupted 0 -2147483647"},
      {"patch length 0", [](const std::string& p, const std::string&) { return DeltaHeader(p, 0x80000000, 0) + p; },
       "delta_open - error and close", true, "AdjustHandleBlockEntry - m_deltaSize is 0"},
      {"patch length beyond the stored bytes",
       [](const std::string& p, const std::string&) { return DeltaHeader(p, 0x80000000, 1u << 30) + p; },
       "delta_open - error and close"},
      {"patch bytes changed",
       [](const std::string& p, const std::string&) {
         std::string changed = p;
         // The header is built from the unchanged patch, so its digest no longer fits the bytes
         // stored behind it.
         changed[changed.size() - 3] ^= 1;
         return DeltaHeader(p) + changed;
       },
       "PatchLevel - Read delta error"},
      {"equal source and target digests",
       [](const std::string&, const std::string& s) {
         // Passing the same text as source and result makes the two digests in the MD5_ chunk
         // equal.
         const std::string p = archive_testing::PtchPatch("COPY", "", s, s);
         return DeltaHeader(p) + p;
       },
       ""},
      {"no source below", [](const std::string& p, const std::string&) { return DeltaHeader(p) + p; },
       "OpenSrcFile - fail to open ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> versions = {Version(0), Version(1)};
    const std::string patch = Patch(versions[0], versions[1]);
    const std::string top =
        WriteArchive(std::string("top-") + c.name + ".uvk", Level(versions[1], c.damage(patch, versions[0]), true));
    // The base stays 0 in the case without a source, and the end of the pass uses that to know
    // whether there is anything to close.
    ArchiveHandle base = 0;
    if (c.withBase) base = Open(WriteArchive("base.uvk", Level(versions[0], versions[0], false)), 1);
    const ArchiveHandle upper = Open(top, 2);
    // The chain is cleared after the opens, so a text left by an earlier case cannot satisfy the
    // checks below.
    archive_testing::ClearErrorChain();
    bool ok = true;
    EXPECT_EQ(Load(upper, &ok), "<failed>");
    if (!c.text.empty()) {
      EXPECT_TRUE(archive_testing::ChainHolds(c.text)) << archive_testing::NewestErrorText();
    }
    if (c.also != nullptr) {
      EXPECT_TRUE(archive_testing::ChainHolds(c.also)) << archive_testing::NewestErrorText();
    }
    // A stream that found its chain broken stays broken.
    ArchiveFileHandle* file = nullptr;
    // Some damage may already make the open fail, in which case there is no stream to test. The
    // load above has covered the failure.
    if (SFileOpenFile(upper, "data.bin", 0, &file)) {
      for (int attempt = 0; attempt < 2; ++attempt) {
        char byte = 0;
        // The count starts at 1 so that the 0 expected below proves the failing call wrote it.
        uint32_t read = 1;
        EXPECT_FALSE(SFileReadFile(file, &byte, 1, &read));
        EXPECT_EQ(read, 0u);
      }
      SFileCloseFile(file);
    }
    // Both archives are closed before the next pass, which writes base.uvk under the same name and
    // must not find an old level among its sources.
    SFileCloseArchive(upper);
    Forget(upper);
    if (base != 0) {
      SFileCloseArchive(base);
      Forget(base);
    }
  }
}

TEST_F(DeltaTest, ChunkDigestsCheckTheDeltaHeaderToo) {
  const std::vector<std::string> versions = {Version(0), Version(1)};
  const std::string patch = Patch(versions[0], versions[1]);
  Open(WriteArchive("base.uvk", Level(versions[0], versions[0], false)), 1);
  archive_testing::ArchiveLayout layout = Level(versions[1], DeltaHeader(patch) + patch, true);
  layout.version = 3;
  layout.rawChunkSize = 1024;
  const archive_testing::BuiltArchive built = archive_testing::BuildArchive(layout);
  // The intact archive is the control: it shows that the layout with 1024-byte chunks reads
  // correctly, so the later failure comes from the changed byte alone.
  const ArchiveHandle intact = Open(folder_.Write("intact.uvk", built.bytes), 2);
  EXPECT_EQ(Load(intact), versions[1]);
  SFileCloseArchive(intact);
  Forget(intact);
  // One byte of the header's patch digest changed, its chunk digest not.
  std::string damaged = built.bytes;
  // The file's stored bytes begin with the 28-byte delta header, whose last 16 bytes are the patch
  // digest. Offset 12 is therefore the digest's first byte.
  damaged[built.headerOffset + built.filePositions[0] + 12] ^= 0x01;
  const ArchiveHandle upper = Open(folder_.Write("damaged.uvk", damaged), 2);
  archive_testing::ClearErrorChain();
  EXPECT_EQ(Load(upper), "<failed>");
  EXPECT_TRUE(archive_testing::ChainHolds("ReadAndInitializeMetadata - fail in readFunc "))
      << archive_testing::NewestErrorText();
}

TEST_F(DeltaTest, ANewDeltaIsWrittenWithItsHeaderAndReadBack) {
  const std::vector<std::string> versions = {Version(0), Version(1)};
  const std::string patch = Patch(versions[0], versions[1]);
  // The base and the delta both come from the library's writer.
  const std::string basePath = folder_ / "base.uvk";
  const std::string deltaPath = folder_ / "delta.uvk";
  ArchiveHandle archive = 0;
  ArchiveFileHandle* file = nullptr;
  uint32_t written = 0;
  ASSERT_TRUE(SFileCreateArchiveFile(basePath.c_str(), 1, 0, &archive, nullptr));
  // The base is created with 0x200, the same flag that is refused below in combination with
  // kCreatePatchFile.
  ASSERT_TRUE(SFileCreateFile(archive, "data.bin", static_cast<uint32_t>(versions[0].size()), 0x200, &file));
  ASSERT_TRUE(SFileWriteFile(file, versions[0].data(), static_cast<uint32_t>(versions[0].size()), &written));
  SFileCloseFile(file);
  SFileCloseArchive(archive);
  ASSERT_TRUE(SFileCreateArchiveFile(deltaPath.c_str(), 1, 0, &archive, nullptr));
  // A patch file cannot also be sectored.
  EXPECT_FALSE(SFileCreateFile(archive, "bad.bin", 10, kCreatePatchFile | 0x200, &file));
  // The declared size is that of the patch. The caller does not count the 28 header bytes, which
  // the library adds by itself.
  ASSERT_TRUE(SFileCreateFile(archive, "data.bin", static_cast<uint32_t>(patch.size()), kCreatePatchFile, &file));
  ASSERT_TRUE(SFileWriteFile(file, patch.data(), static_cast<uint32_t>(patch.size()), &written));
  SFileCloseFile(file);
  SFileCloseArchive(archive);

  levels_ = {Open(basePath, 1), Open(deltaPath, 2)};
  BlockEntry entry;
  Archive* owner = nullptr;
  ASSERT_TRUE(SFileGetFileEntry(levels_[1], "data.bin", nullptr, 0, nullptr, &owner, &entry));
  // The lookup hands back a reference to the owning archive, which the caller has to release even
  // when, as here, just the entry is of interest.
  ReleaseArchive(owner);
  // The writer was given nothing but patch bytes, so the result's size and MD5 in the entry must
  // have been taken from the patch's own chunks.
  EXPECT_EQ(entry.fileSize, versions[1].size());
  EXPECT_EQ(entry.storedSize, patch.size() + 28);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(entry.md5), 16), Md5(versions[1]));
  EXPECT_EQ(entry.patchFlag, 1);
  EXPECT_EQ(Load(0), versions[1]);

  // Copied as stored, the delta stays a delta over the same base.
  const std::string copyPath = folder_ / "copy.uvk";
  ASSERT_TRUE(SFileCreateArchiveFile(copyPath.c_str(), 1, 0, &archive, nullptr));
  ASSERT_TRUE(SFileOpenFile(levels_[1], "data.bin", 0, &file));
  EXPECT_TRUE(TryCopyFileFast(file, archive, "data.bin", 0, 0));
  SFileCloseFile(file);
  SFileCloseArchive(archive);
  const ArchiveHandle copy = Open(copyPath, 3);
  ASSERT_TRUE(SFileGetFileEntry(copy, "data.bin", nullptr, 0, nullptr, &owner, &entry));
  ReleaseArchive(owner);
  EXPECT_EQ(entry.storedSize, patch.size() + 28);
  EXPECT_EQ(entry.patchFlag, 1);
  // The nearest data.bin below the copy is the delta it was copied from, which already yields
  // versions[1]. The copy's patch needs versions[0], and the load must still come out as
  // versions[1].
  EXPECT_EQ(Load(copy), versions[1]);
}

TEST_F(DeltaTest, ExpectedDigestsAreCheckedAsTheBytesPass) {
  const std::string content = Version(4);
  const ArchiveHandle archive = Open(WriteArchive("digest.uvk", Level(content, content, false)));
  // The check and the registered digests are library-wide state. Both are undone at the end of the
  // test, or they would reach into later ones.
  SFileSetSignatureCheck(1);
  struct Case {
    const char* name;
    std::string digest;
    bool reads;
  };
  const Case cases[] = {{"right digest", Md5(content), true}, {"wrong digest", Md5("other"), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SetFileSignature("data.bin", reinterpret_cast<const uint8_t*>(c.digest.data())));
    // Reading in pieces checks the digest once, on the piece that reaches the end.
    ArchiveFileHandle* file = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive, "data.bin", 0, &file));
    std::string out(content.size(), '\0');
    bool ok = true;
    for (size_t at = 0; at < content.size(); at += 1000) {
      uint32_t read = 0;
      // Version(4) is 3020 bytes long, so the pieces are 1000, 1000, 1000 and 20 bytes. The
      // minimum keeps the last read inside the buffer.
      const auto n = static_cast<uint32_t>(std::min<size_t>(1000, content.size() - at));
      // The read stands before the && so that the remaining pieces are still read after a failure.
      ok = SFileReadFile(file, out.data() + at, n, &read) && ok;
    }
    EXPECT_EQ(ok, c.reads);
    SFileCloseFile(file);
  }
  SFileSetSignatureCheck(0);
  SFileClearFileSignatures();
}

}  // namespace

namespace {

// Counts the patches applied, passing each to the real applier.
int g_applied = 0;
bool CountingApply(const uint8_t* patch, uint32_t length, uint8_t* target, uint32_t capacity, const uint8_t* source,
                   uint32_t sourceLength) {
  ++g_applied;
  return Corvanta::Patch::ApplyPatchBuffer(patch, length, target, capacity, source, sourceLength);
}

// Scope guard around the library's global applier pointer: the count starts at 0 and the real
// applier is put back even if an assertion leaves the test early. It restores that fixed function,
// not the previous value, so guards must not be nested.
class CountedApply {
 public:
  CountedApply() {
    g_applied = 0;
    PatchApplyFunction = &CountingApply;
  }
  ~CountedApply() { PatchApplyFunction = &Corvanta::Patch::ApplyPatchBuffer; }
};

std::string Read(ArchiveFileHandle* file, uint64_t offset, uint32_t count, bool* ok) {
  std::string out(count, '\0');
  uint32_t read = 0;
  SFileSetFilePosition(file, offset);
  *ok = SFileReadFile(file, out.data(), count, &read);
  // The string is cut to the bytes delivered, so a short read gives a short text and a failed read
  // that reports 0 gives an empty one.
  out.resize(read);
  return out;
}

// Levels alternate between the two transforms a delta can carry.
std::string LevelPatch(const std::string& from, const std::string& to, size_t level) {
  // Both transforms wrap the same diff. Odd levels store it as it is under BSDP; even levels store
  // it run-length coded under BSD0.
  const std::string bsdiff = archive_testing::SimpleBsdiff40(from, to);
  return level % 2 ? archive_testing::PtchPatch("BSDP", bsdiff, from, to)
                   : archive_testing::PtchPatch("BSD0", archive_testing::Rle(bsdiff), from, to);
}

TEST_F(DeltaTest, AStackOfDeltasPatchesOnceForAllPartialReads) {
  std::vector<std::string> versions;
  for (int n = 0; n < 5; ++n) versions.push_back(Version(n));
  for (size_t i = 0; i < versions.size(); ++i) {
    std::string stored = versions[i];
    if (i > 0) {
      const std::string patch = LevelPatch(versions[i - 1], versions[i], i);
      stored = DeltaHeader(patch) + patch;
    }
    levels_.push_back(Open(WriteArchive("level" + std::to_string(i) + ".uvk", Level(versions[i], stored, i > 0)),
                           static_cast<uint32_t>(i + 1)));
  }
  const CountedApply counted;
  for (size_t i = 0; i < versions.size(); ++i) {
    // The counter is reset for each level because it would otherwise add up. Loading level 3 must
    // then show exactly 3: its own patch and the two below it.
    g_applied = 0;
    EXPECT_EQ(Load(levels_[i]), versions[i]) << i;
    EXPECT_EQ(g_applied, static_cast<int>(i)) << "one patch per level below " << i;
  }

  ArchiveFileHandle* file = nullptr;
  ASSERT_TRUE(SFileOpenFile(levels_.back(), "data.bin", 0, &file));
  const std::string& top = versions.back();
  bool ok = false;
  g_applied = 0;
  // Partial reads patch the chain once and copy from the kept result.
  struct Range {
    uint64_t offset;
    uint32_t count;
  } ranges[] = {{1, 7}, {0, 4096}, {top.size() - 1, 1}, {500, 1000}, {top.size(), 10}};
  // Two ranges touch the end: 4096 bytes from 0 is more than the file holds, and the last one
  // starts exactly at its size. Both must succeed, giving a short and an empty result, and substr
  // cuts its range the same way.
  for (const Range& r : ranges) {
    EXPECT_EQ(Read(file, r.offset, r.count, &ok), top.substr(r.offset, r.count)) << r.offset;
    EXPECT_TRUE(ok) << r.offset;
  }
  // Five reads cost four patches, one for each delta in the chain.
  EXPECT_EQ(g_applied, 4);
  SFileCloseFile(file);

  // A read of the whole file patches straight into the caller's buffer and keeps nothing.
  ASSERT_TRUE(SFileOpenFile(levels_.back(), "data.bin", 0, &file));
  g_applied = 0;
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(Read(file, 0, static_cast<uint32_t>(top.size()), &ok), top);
    EXPECT_TRUE(ok);
  }
  // Two whole reads apply the four patches twice, which shows that no patched copy was kept
  // between them.
  EXPECT_EQ(g_applied, 8);
  SFileCloseFile(file);
}

TEST_F(DeltaTest, ASourceFoundMissingStaysMissingForThatStream) {
  const std::vector<std::string> versions = {Version(0), Version(1)};
  const std::string patch = LevelPatch(versions[0], versions[1], 1);
  const ArchiveHandle upper = Open(WriteArchive("top.uvk", Level(versions[1], DeltaHeader(patch) + patch, true)), 2);
  ArchiveFileHandle* early = nullptr;
  // The open succeeds without a base, since the source is not needed until the first read.
  ASSERT_TRUE(SFileOpenFile(upper, "data.bin", 0, &early));
  bool ok = true;
  EXPECT_EQ(Read(early, 0, 10, &ok), "");
  EXPECT_FALSE(ok);
  // The base arrives: a new stream finds it, the one that failed does not look again.
  Open(WriteArchive("base.uvk", Level(versions[0], versions[0], false)), 1);
  EXPECT_EQ(Read(early, 0, 10, &ok), "");
  EXPECT_FALSE(ok);
  ArchiveFileHandle* late = nullptr;
  ASSERT_TRUE(SFileOpenFile(upper, "data.bin", 0, &late));
  EXPECT_EQ(Read(late, 0, 10, &ok), versions[1].substr(0, 10));
  EXPECT_TRUE(ok);
  SFileCloseFile(late);
  SFileCloseFile(early);
}

// Text long enough for several sectors of 4096 bytes.
std::string LongVersion(int n) {
  // The modulus 1000 + n makes the versions drift apart, 1000 for version 0 and 1001 for version
  // 1. Text of 20000 bytes or more fills five sectors of 4096.
  std::string text;
  for (int i = 0; text.size() < 20000; ++i) text += std::to_string(i * 7919 % (1000 + n)) + (i % 9 ? " " : "\n");
  return text;
}

// A delta whose patch bytes are stored in compressed sectors behind the raw header.
std::string SectoredDelta(const std::string& patch, uint32_t* flags, uint32_t claimedSize = 0) {
  BuilderFile sectored;
  sectored.name = "data.bin";
  sectored.data = patch;
  sectored.sectored = true;
  const archive_testing::StoredFile stored = archive_testing::StoreSectored(sectored, 0, 4096);
  *flags = stored.flags | 0x00100000;
  // The claimed size goes into the header alone; the stored sectors and the patch digest stay
  // those of the real patch. Zero means the real length.
  const uint32_t size = claimedSize != 0 ? claimedSize : static_cast<uint32_t>(patch.size());
  return DeltaHeader(patch, 0x80000000, size) + stored.bytes;
}

TEST_F(DeltaTest, SectoredDeltasReadBackAndTheirClaimedLengthIsBounded) {
  const std::vector<std::string> versions = {LongVersion(0), LongVersion(1)};
  const std::string patch = LevelPatch(versions[0], versions[1], 0);
  // Guards the test's own premise: a patch that fitted in one sector would not exercise the sector
  // table.
  ASSERT_GT(patch.size(), 3 * 4096u);
  Open(WriteArchive("base.uvk", Level(versions[0], versions[0], false)), 1);
  struct Case {
    const char* name;
    // The false claim of 0xFFFFFF00 bytes would need 1048576 sectors of 4096, far more than the
    // stored bytes can name, so the open must refuse it.
    uint32_t claimed;  // 0: the patch's own length
    bool reads;
  } cases[] = {
      {"as written", 0, true},
      // Compressed sectors can hold more than their stored bytes, but not more sectors than their table names.
      {"more sectors than the stored bytes can index", 0xFFFFFF00u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t flags = 0;
    archive_testing::ArchiveLayout layout = Level(versions[1], SectoredDelta(patch, &flags, c.claimed), true);
    // Level sets the flags of an unsectored delta, so they are replaced by those the sector writer
    // returned.
    layout.files[0].flags = flags;
    const ArchiveHandle upper = Open(WriteArchive(std::string("top-") + c.name + ".uvk", layout), 2);
    archive_testing::ClearErrorChain();
    EXPECT_EQ(Load(upper), c.reads ? versions[1] : "<failed>");
    if (!c.reads) {
      EXPECT_TRUE(archive_testing::ChainHolds("delta_open - InitializeDeltaData error"))
          << archive_testing::NewestErrorText();
    }
    SFileCloseArchive(upper);
    Forget(upper);
  }
}

int g_reports = 0;
std::string g_report;
// The library takes a plain function pointer, which cannot carry state, so the count and the last
// report live in globals.
void CountReport(const char*, const char* report) {
  ++g_reports;
  g_report = report;
}

TEST_F(DeltaTest, ExpectedDigestsFinishOnceInFileOrder) {
  std::string content(10000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i * 31 % 26);
  const ArchiveHandle archive = Open(WriteArchive("order.uvk", Level(content, content, false)));
  SFileSetSignatureCheck(1);
  SFileSetBrokenDeltaCallback(&CountReport);
  struct Step {
    uint64_t offset;
    uint32_t count;
    bool ok;
    bool reopenFirst = false;
  };
  struct Case {
    const char* name;
    bool rightDigest;
    std::vector<Step> reads;
    int reports;
  };
  std::vector<Step> pieces;
  // Gives offsets 0, 4096 and 8192. The third piece would reach 12288, past the 10000 bytes, so it
  // finishes the digest and is the one expected to fail.
  for (uint64_t at = 0; at < content.size(); at += 4096) pieces.push_back({at, 4096, at + 4096 < content.size()});
  // With a wrong digest, a read fails only if the running digest gets to the end. A gap of 500
  // bytes is made up for, one of 2000 is not, and progress survives closing the stream.
  const Case cases[] = {
      {"right digest in 4096-byte pieces", true, {{0, 4096, true}, {4096, 4096, true}, {8192, 4096, true}}, 0},
      {"wrong digest in 4096-byte pieces", false, pieces, 1},
      // The whole file in one read may be retried by repair: it fails without a report.
      {"wrong digest in one read", false, {{0, 10000, false}}, 0},
      {"a skip of 2000 bytes leaves it unfinished", false, {{0, 1000, true}, {3000, 7000, true}}, 0},
      {"a skip of 500 bytes is caught up", false, {{0, 1000, true}, {1500, 8500, false}}, 1},
      {"a new stream resumes where the last one stopped", false, {{0, 5000, true}, {5000, 5000, false, true}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string digest = Md5(c.rightDigest ? content : "other");
    ASSERT_TRUE(SetFileSignature("data.bin", reinterpret_cast<const uint8_t*>(digest.data())));
    g_reports = 0;
    ArchiveFileHandle* file = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive, "data.bin", 0, &file));
    for (const Step& r : c.reads) {
      if (r.reopenFirst) {
        SFileCloseFile(file);
        ASSERT_TRUE(SFileOpenFile(archive, "data.bin", 0, &file));
      }
      bool ok = false;
      const std::string got = Read(file, r.offset, r.count, &ok);
      EXPECT_EQ(ok, r.ok) << r.offset;
      if (ok) {
        EXPECT_EQ(got, content.substr(r.offset, r.count)) << r.offset;
      }
    }
    SFileCloseFile(file);
    EXPECT_EQ(g_reports, c.reports);
    if (c.reports > 0) {
      char hex[33];
      Corvanta::Hash::DigestToHex(reinterpret_cast<const uint8_t*>(Md5(content).data()), hex, sizeof hex);
      std::string upper = hex;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      // rfind with position 0 tests for a prefix. The report must start with the MD5 of the bytes
      // really read, in upper case, followed by the size, and not with the expected digest.
      EXPECT_EQ(g_report.rfind(upper + " 10000 ", 0), 0u) << g_report;
    }
  }
  SFileSetBrokenDeltaCallback(nullptr);
  SFileSetSignatureCheck(0);
  SFileClearFileSignatures();
}

TEST_F(DeltaTest, ANewDeltaNeedsItsChunkHeadsInTheFirstWrite) {
  const std::vector<std::string> versions = {Version(0), Version(1)};
  const std::string patch = Patch(versions[0], versions[1]);
  Open(WriteArchive("base.uvk", Level(versions[0], versions[0], false)), 1);
  struct Case {
    const char* name;
    // The lengths of a case add up to the whole patch, such as 56 + 1000 + (size - 1056). A patch
    // shorter than 1056 bytes would make the unsigned subtraction wrap. A first piece of 40 bytes
    // stops right before the target digest, so the case must fail.
    std::vector<uint32_t> pieces;  // lengths of the writes in order
    bool written;
    uint32_t declaredBeyond = 0;  // bytes the file was created with beyond the patch
  } cases[] = {
      {"one write", {static_cast<uint32_t>(patch.size())}, true},
      {"PTCH and MD5_ first, the rest in pieces", {56, 1000, static_cast<uint32_t>(patch.size()) - 1056}, true},
      {"created longer than written", {56, static_cast<uint32_t>(patch.size()) - 56}, true, 300},
      {"a first write without the MD5_ chunk", {40, static_cast<uint32_t>(patch.size()) - 40}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder_ / (std::string("delta-") + c.name + ".uvk");
    ArchiveHandle archive = 0;
    ArchiveFileHandle* file = nullptr;
    ASSERT_TRUE(SFileCreateArchiveFile(path.c_str(), 1, 0, &archive, nullptr));
    ASSERT_TRUE(SFileCreateFile(archive, "data.bin", static_cast<uint32_t>(patch.size()) + c.declaredBeyond,
                                kCreatePatchFile, &file));
    uint32_t at = 0;
    bool ok = true;
    for (uint32_t piece : c.pieces) {
      uint32_t written = 0;
      ok = SFileWriteFile(file, patch.data() + at, piece, &written) && ok;
      at += piece;
    }
    EXPECT_EQ(ok, c.written);
    SFileCloseFile(file);
    // A file placed behind the delta must not overlap it.
    ASSERT_TRUE(SFileCreateFile(archive, "after.bin", 5000, 0, &file));
    uint32_t written = 0;
    EXPECT_TRUE(SFileWriteFile(file, std::string(5000, 'z').data(), 5000, &written));
    SFileCloseFile(file);
    SFileCloseArchive(archive);
    if (!c.written) continue;
    const ArchiveHandle upper = Open(path, 2);
    EXPECT_EQ(Load(upper), versions[1]);
    BlockEntry entry;
    Archive* owner = nullptr;
    ASSERT_TRUE(SFileGetFileEntry(upper, "data.bin", nullptr, 0, nullptr, &owner, &entry));
    ReleaseArchive(owner);
    // The stored size follows the bytes written, also in the case that declared 300 more at
    // creation.
    EXPECT_EQ(entry.storedSize, patch.size() + 28);
    void* after = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(SFileLoadFile(upper, "after.bin", &after, &size, 0, 0));
    // Read back after the delta itself has loaded, so an overlap in either direction would show as
    // wrong content in one of them.
    EXPECT_EQ(std::string(static_cast<const char*>(after), size), std::string(5000, 'z'));
    SFileUnloadFile(after);
    SFileCloseArchive(upper);
    Forget(upper);
  }
}

struct PatchedFile {
  std::string bytes;
  uint64_t size = 0;
  std::string name;
  std::string targetMD5;
};
std::vector<PatchedFile> g_patched;
// The record holds copies, so the assertions do not depend on how long the callback's pointers
// stay valid. The high half is widened to 64 bits before the shift, since shifting a 32-bit value
// by 32 is undefined.
void RecordPatched(const uint8_t* bytes, uint32_t sizeLow, uint32_t sizeHigh, ArchiveFileHandle* file,
                   const uint8_t targetMD5[16]) {
  const uint64_t size = uint64_t{sizeHigh} << 32 | sizeLow;
  g_patched.push_back({std::string(reinterpret_cast<const char*>(bytes), size), size,
                       file != nullptr && file->stream != nullptr && file->stream->name ? file->stream->name : "",
                       std::string(reinterpret_cast<const char*>(targetMD5), 16)});
}

TEST_F(DeltaTest, ThePatchedFileCallbackSeesEveryPatchedResult) {
  const std::vector<std::string> versions = {Version(0), Version(1), Version(2)};
  OpenChain(versions);
  g_patched.clear();
  System_Ulvik::SetPatchedFileCallback(&RecordPatched);
  EXPECT_EQ(Load(levels_[2]), versions[2]);
  System_Ulvik::SetPatchedFileCallback(nullptr);
  // This load runs after the callback was removed. The single record expected below thus also
  // shows that a null callback stops the reports.
  EXPECT_EQ(Load(levels_[1]), versions[1]);
  // Once for the file read, with its whole patched content; not for the level below it.
  ASSERT_EQ(g_patched.size(), 1u);
  EXPECT_EQ(g_patched[0].bytes, versions[2]);
  EXPECT_EQ(g_patched[0].size, versions[2].size());
  EXPECT_EQ(g_patched[0].name, "data.bin");
  EXPECT_EQ(g_patched[0].targetMD5, Md5(versions[2]));
}

TEST_F(DeltaTest, EveryLevelOfAChainIsCheckedAgainstItsOwnResultDigest) {
  const std::vector<std::string> versions = {Version(0), Version(1), Version(2)};
  // The middle level's patch names a result digest its output does not have.
  OpenChain(versions, 1, [](const std::string& patch, const std::string&) {
    std::string lying = patch;
    lying[40] ^= 0x01;  // first byte of the target MD5 in the MD5_ chunk
    // The header is made from the altered patch, so its digest matches the stored bytes and the
    // fault can surface only when the patched output is compared with the named result.
    return DeltaHeader(lying) + lying;
  });
  archive_testing::ClearErrorChain();
  EXPECT_EQ(Load(levels_[2]), "<failed>");
  EXPECT_TRUE(archive_testing::ChainHolds("PatchIntoBuffer - PatchLevel error")) << archive_testing::NewestErrorText();
  // The top level's own delta is intact but fails through its source; the damaged level fails when
  // read directly; the base below still loads.
  EXPECT_EQ(Load(levels_[1]), "<failed>");
  EXPECT_EQ(Load(levels_[0]), versions[0]);
}

}  // namespace
