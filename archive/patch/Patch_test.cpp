/*
 * Checks patch parsing, digest checks, the bsdiff and run-length decoders, and the buffers patches
 * are read from. Patches are built in memory by the test writers, in both the PTCH layout and the
 * legacy layout, and go through the same calls a caller would make. Most tests are tables in which
 * one field or count is wrong, so a row that fails points at one rule. Apply turns a refusal into
 * the text "<refused>", which keeps it distinct from an empty target. The last tests use a
 * recording stream and several threads to check how much is loaded and that patches can be applied
 * in parallel.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive/frame/ArchiveErrors.h"
#include "archive/patch/Patch.h"
#include "archive/testsupport/ErrorText.h"
#include "archive/testsupport/PatchWriter.h"

namespace {

using namespace archive_testing;
using Corvanta::Patch::FourCC;

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint32_t Size(const std::string& s) { return static_cast<uint32_t>(s.size()); }

// The bytes with the 32-bit value stored at `offset`.
std::string WithSlot(std::string bytes, size_t offset, uint32_t value) {
  // Low byte first: 0x7FFFFFF0 at offset 8 writes F0 FF FF 7F to bytes 8 to 11. The string must
  // already reach offset + 4, as nothing here extends it.
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// The target of applying, or "<refused>".
std::string Apply(const std::string& patch, const std::string& source, uint32_t capacity) {
  // The target has exactly the capacity asked for, so a row can ask for one byte more or less than
  // the patch produces.
  std::string target(capacity, '\0');
  if (!Corvanta::Patch::ApplyPatchBuffer(Bytes(patch), Size(patch), reinterpret_cast<uint8_t*>(target.data()), capacity,
                                         Bytes(source), Size(source)))
    return "<refused>";
  return target;
}

// 60 bytes against 74 in kTarget: "fox" becomes "cat" in place and 14 bytes are added at the end,
// so a patch between them needs both changed and new bytes.
const std::string kSource = "the quick brown fox jumps over the lazy dog, again and again";
const std::string kTarget = "the quick brown cat jumps over the lazy dog, again and again and once more";

TEST(PatchTest, EveryTransformProducesItsTarget) {
  const std::string bsdiff = SimpleBsdiff40(kSource, kTarget);
  // The number given to LegacyPatchBytes picks the transform: 1 copy, 2 bsdp, 4 bsd0, 16 cpog, 32
  // coup. The "other source" row cuts kTarget to the 60 bytes of kSource, so its refusal can't
  // come from the length.
  struct Case {
    const char* what;
    std::string patch;
    std::string source;
    uint32_t capacity;
    std::string expected;
  } cases[] = {
      {"ptch bsdp", PtchPatch("BSDP", bsdiff, kSource, kTarget), kSource, Size(kTarget), kTarget},
      {"ptch bsd0", PtchPatch("BSD0", Rle(bsdiff), kSource, kTarget), kSource, Size(kTarget), kTarget},
      {"ptch copy", PtchPatch("COPY", "", kSource, kSource), kSource, Size(kSource), kSource},
      {"ptch copy, other length", PtchPatch("COPY", "", kSource, kSource), kSource, Size(kSource) + 1, "<refused>"},
      {"ptch coup", PtchPatch("COUP", "x", kSource, kTarget), kSource, Size(kTarget), "<refused>"},
      {"legacy bsdp", LegacyPatchBytes(2, bsdiff, kSource, Size(kTarget)), kSource, Size(kTarget), kTarget},
      {"legacy bsd0", LegacyPatchBytes(4, Rle(bsdiff, 24), kSource, Size(kTarget)), kSource, Size(kTarget), kTarget},
      {"legacy copy", LegacyPatchBytes(1, kTarget, kSource, Size(kTarget)), kSource, Size(kTarget), kTarget},
      {"legacy cpog", LegacyPatchBytes(16, kTarget, kSource, Size(kTarget)), kSource, Size(kTarget), kTarget},
      {"legacy coup", LegacyPatchBytes(32, kTarget, kSource, Size(kTarget)), kSource, Size(kTarget), "<refused>"},
      {"legacy, other source", LegacyPatchBytes(2, bsdiff, kSource, Size(kTarget)), kTarget.substr(0, kSource.size()),
       Size(kTarget), "<refused>"},
      {"legacy, short target", LegacyPatchBytes(2, bsdiff, kSource, Size(kTarget)), kSource, Size(kTarget) - 1,
       "<refused>"},
      {"ptch bsdp, other target size", PtchPatch("BSDP", bsdiff, kSource, kTarget), kSource, Size(kTarget) + 1,
       "<refused>"},
      // The legacy transforms work on the capacity the caller gives, not on the header's target size.
      {"legacy bsdp, larger capacity", LegacyPatchBytes(2, bsdiff, kSource, Size(kTarget)), kSource, Size(kTarget) + 1,
       "<refused>"},
      {"legacy copy, data past the capacity", LegacyPatchBytes(1, kTarget + "!", kSource, Size(kTarget)), kSource,
       Size(kTarget), "<refused>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Apply(c.patch, c.source, c.capacity), c.expected) << c.what;
}

TEST(PatchTest, UnknownPtchTransformPushesItsError) {
  // The error chain outlives a single call, so it is emptied first; otherwise an error from an
  // earlier test could be taken for this one.
  archive_testing::ClearErrorChain();
  const std::string patch = PtchPatch("COPY", "", kSource, kSource);
  EXPECT_EQ(Apply(patch, kSource, 3), "<refused>");
  EXPECT_EQ(archive_testing::NewestErrorCode(), static_cast<int32_t>(SFILE_ERROR_FILE_INVALID));
  // The transform is known here; it fails because a 60-byte source can't be copied into a capacity
  // of 3. Those two numbers end the expected text.
  EXPECT_EQ(archive_testing::NewestErrorText(), "ApplyTransform - apply patch error " + std::to_string(FourCC("COPY")) +
                                                    " 0 3 " + std::to_string(kSource.size()));
  // Cleared again so that the empty text below proves that refusing COUP pushes nothing.
  archive_testing::ClearErrorChain();
  EXPECT_EQ(Apply(PtchPatch("COUP", "", kSource, kSource), kSource, Size(kSource)), "<refused>");
  EXPECT_EQ(archive_testing::NewestErrorText(), "");
}

TEST(PatchTest, ParseGivesItsReasons) {
  std::string zeroChunk = PtchPatch("BSDP", "", "", "");
  // A chunk of size 0 gives the search no step forward, so it has to give up instead of staying on
  // the same chunk. The size sits at 20 and the tag at 16, right behind the 16-byte PTCH chunk.
  zeroChunk.replace(20, 4, std::string(4, '\0'));  // MD5_ chunk of size 0 before the XFRM chunk
  zeroChunk.replace(16, 4, "XXXX");
  std::string xfrmTooLong = PtchPatch("BSDP", "abc", "", "");
  // Byte 60 is the low byte of the XFRM chunk's size. At 200 the chunk claims to reach far beyond
  // the three data bytes it holds.
  xfrmTooLong[60] = static_cast<char>(200);
  // 23 bytes is one short of the 24-byte legacy header. The optional last arguments of
  // LegacyPatchBytes override the header size (25) and the version (3). Transform 3 combines two
  // flags and is refused, while 32 parses although applying it is refused.
  struct Case {
    std::string bytes;
    const char* reason;  // null: parses
    const char* kind;
  } cases[] = {
      {std::string(23, 'x'), "Failed to read old-style header - too short?", nullptr},
      {LegacyPatchBytes(2, "", "", 0, 25), "Old style patch - header size mismatch", nullptr},
      {LegacyPatchBytes(2, "", "", 0, 24, 3), "Old style patch - version mismatch", nullptr},
      {LegacyPatchBytes(3, "", "", 0), "Old style patch - Invalid flag for transform type", nullptr},
      {LegacyPatchBytes(32, "", "", 0), nullptr, "legacy"},
      {zeroChunk, "New style patch - couldn't find MD5 chunk", nullptr},
      {xfrmTooLong, "New style patch - couldn't find transform chunk", nullptr},
      {PtchPatch("BSDP", "abc", "s", "t"), nullptr, "v2patch"},
  };
  for (const Case& c : cases) {
    std::string reason;
    std::unique_ptr<Corvanta::Patch::Patch> patch(
        Corvanta::Patch::ParsePatch(Corvanta::Patch::PatchBuffer::OverMemory(Bytes(c.bytes), Size(c.bytes)), &reason));
    if (c.reason == nullptr) {
      // The assertion leaves the test on null, before the next line uses the pointer.
      ASSERT_NE(patch, nullptr) << c.kind;
      EXPECT_STREQ(patch->GetKindName(), c.kind);
    } else {
      EXPECT_EQ(patch, nullptr) << c.reason;
      EXPECT_EQ(reason, c.reason);
    }
  }
}

TEST(PatchTest, VerifyComparesTheSourceDigest) {
  const std::string v2 = PtchPatch("COPY", "", kSource, kSource);
  std::unique_ptr<Corvanta::Patch::Patch> patch(Corvanta::Patch::OpenPatchFromMemory(Bytes(v2), Size(v2)));
  std::string reason;
  EXPECT_TRUE(patch->Verify(Bytes(kSource), Size(kSource), &reason));
  EXPECT_FALSE(patch->Verify(Bytes(kTarget), Size(kTarget), &reason));
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(reason.rfind("(MD5 mismatch: expected 0x", 0), 0u);
  // Two MD5 digests of 32 hex digits each make up the 64 extra characters.
  EXPECT_EQ(reason.size(), std::string("(MD5 mismatch: expected 0x, actual 0x.)").size() + 64);
  const std::string legacy = LegacyPatchBytes(1, "", "abc", 0);
  patch.reset(Corvanta::Patch::OpenPatchFromMemory(Bytes(legacy), Size(legacy)));
  // "abd" has the length of "abc", so only the checksum can tell them apart. The temporary string
  // lives until the end of the full expression, long enough for Verify.
  EXPECT_FALSE(patch->Verify(Bytes(std::string("abd")), 3, &reason));
  EXPECT_EQ(reason.rfind("(CRC mismatch: expected 0x", 0), 0u);
}

TEST(PatchTest, Bsdiff40ControlValuesAndBlockUse) {
  // The top bit is the sign and the other 31 bits are the magnitude. 0x80000000 is therefore minus
  // zero, not the smallest 32-bit integer.
  EXPECT_EQ(Corvanta::Patch::DecodeSignMagnitude32(0x80000005u), -5);
  EXPECT_EQ(Corvanta::Patch::DecodeSignMagnitude32(0x80000000u), 0);
  const std::string source = "ABCDEFGH";
  auto run = [&](const std::string& patch, uint32_t size) {
    std::string target(size, '\0');
    if (!Corvanta::Patch::ApplyBsdiff40(Bytes(patch), Size(patch), reinterpret_cast<uint8_t*>(target.data()), size,
                                        Bytes(source), Size(source)))
      return std::string("<refused>");
    return target;
  };
  // Seek before the start: the first two diff bytes stay as they are.
  const std::string diff("\x10\x10\x00\x00", 4);
  // The first triple only moves the source position to -2. The next four diff bytes then meet
  // positions -2 to 1: two stay 0x10, and two zeros are added to 'A' and 'B'. The expected literal
  // is split because "\x10AB" would be read as one long hex escape.
  EXPECT_EQ(run(Bsdiff40({{0, 0, -2}, {4, 0, 0}}, diff, "", 4), 4), std::string("\x10\x10"
                                                                                "AB",
                                                                                4));
  // A triple is diff count, extra count, source seek. Each block must be used up exactly when the
  // target is full. WithSlot changes the control length at 8 or the diff length at 16. 0x8000000C
  // reads as -12, and 0x7FFFFFFF passes the signed 32-bit range once the header and control
  // lengths are added.
  struct Case {
    const char* what;
    std::string patch;
    uint32_t size;
  } refused[] = {
      {"extra left over", Bsdiff40({{2, 1, 0}}, std::string(2, '\0'), "xy", 3), 3},
      {"diff left over", Bsdiff40({{2, 0, 0}}, std::string(3, '\0'), "", 2), 2},
      {"control left over", Bsdiff40({{2, 0, 0}, {0, 0, 0}}, std::string(2, '\0'), "", 2), 2},
      {"past the target", Bsdiff40({{3, 0, 0}}, std::string(3, '\0'), "", 2), 2},
      {"negative count", Bsdiff40({{-1, 3, 0}}, "", "abc", 3), 3},
      {"short control", Bsdiff40({}, "", "", 3), 3},
      {"other target size", Bsdiff40({{2, 0, 0}}, std::string(2, '\0'), "", 2), 3},
      {"empty target with data", Bsdiff40({}, "x", "", 0), 0},
      {"no magic", "BSDIFF41" + std::string(24, '\0'), 0},
      {"control length past the patch", WithSlot(Bsdiff40({{2, 0, 0}}, "ab", "", 2), 8, 0x7FFFFFF0), 2},
      {"diff length past the patch", WithSlot(Bsdiff40({{2, 0, 0}}, "ab", "", 2), 16, 3), 2},
      {"lengths that sum past the patch", WithSlot(Bsdiff40({{2, 0, 0}}, "ab", "", 2), 16, 0x7FFFFFFF), 2},
      {"negative control length", WithSlot(Bsdiff40({{2, 0, 0}}, "ab", "", 2), 8, 0x8000000C), 2},
      {"negative diff length", WithSlot(Bsdiff40({{2, 0, 0}}, "ab", "", 2), 16, 0x80000002), 2},
  };
  for (const Case& c : refused) EXPECT_EQ(run(c.patch, c.size), "<refused>") << c.what;
  // An empty patch for an empty target succeeds, unlike the "empty target with data" row.
  EXPECT_EQ(run(Bsdiff40({}, "", "", 0), 0), "");
  // Only the low half of each header slot counts.
  std::string highHalves = Bsdiff40({{2, 0, 0}}, "\x01\x01", "", 2);
  // The slots start at 8, 16 and 24 and take 8 bytes each, so these offsets are the first bytes of
  // their high halves. Adding 1 to 'A' and 'B' gives "BC".
  for (size_t slot : {12, 20, 28}) highHalves[slot] = '\x7F';
  EXPECT_EQ(run(highHalves, 2), "BC");
}

TEST(PatchTest, RunLengthExpansionIsBoundedByItsStream) {
  // 1024 - 24 = 1000 bytes from a legacy stream.
  std::string stream = Rle(std::string(1000, '\0'), 24);
  // The length goes in as the stream's size and comes back as the expanded size.
  uint32_t length = Size(stream);
  std::unique_ptr<uint8_t[]> out(Corvanta::Patch::ExpandRle(Bytes(stream), &length, 24));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(length, 1000u);
  // A stream is a 32-bit length, low byte first, followed by tokens. A token with the top bit set
  // copies its low seven bits plus one literal bytes: 0x84 wants 5 but finds 2, and 0x83 wants 4
  // but finds 1. The first row's length is 16, less than the 24 to be subtracted.
  struct Case {
    const char* what;
    std::string stream;
    uint32_t adjustment;
  } refused[] = {
      {"word below the adjustment", std::string("\x10\x00\x00\x00\x01", 5), 24},
      {"more than the tokens can give", std::string("\xFF\xFF\xFF\x7F\x7F", 5), 0},
      {"literal past the stream",
       std::string("\x05\x00\x00\x00\x84"
                   "ab",
                   7),
       0},
      {"no length word", std::string("\x01\x00", 2), 0},
      // The expansion is full after "ab", but the stream ends inside the next literal.
      {"literal past the stream once full", std::string("\x02\x00\x00\x00\x81\x61\x62\x83\x63", 9), 0},
  };
  for (const Case& c : refused) {
    uint32_t n = Size(c.stream);
    std::unique_ptr<uint8_t[]> expanded(Corvanta::Patch::ExpandRle(Bytes(c.stream), &n, c.adjustment));
    EXPECT_EQ(expanded, nullptr) << c.what;
  }
  // Runs are cut to the expanded length.
  const std::string cut(
      "\x03\x00\x00\x00\x85"
      "abcdef",
      11);
  length = Size(cut);
  out.reset(Corvanta::Patch::ExpandRle(Bytes(cut), &length, 0));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.get()), length), "abc");
}

}  // namespace

namespace {

TEST(PatchTest, ChunkSearchAndMemoryRangeStayInsideTheirBytes) {
  using Corvanta::Patch::FindChunk;
  using Corvanta::Patch::PatchBuffer;
  const std::string patch = PtchPatch("BSDP", "abc", "s", "t");
  std::unique_ptr<PatchBuffer> buffer(PatchBuffer::OverMemory(Bytes(patch), Size(patch)));
  uint32_t found = 0;
  ASSERT_TRUE(FindChunk(buffer.get(), FourCC("XFRM"), 0, &found));
  // 16 bytes for PTCH plus 40 for the MD5_ chunk.
  EXPECT_EQ(found, 56u);
  // The PTCH chunk counts as 16 bytes whatever its size says.
  std::string ptchSize = patch;
  ptchSize.replace(4, 4, std::string("\xFF\xFF\xFF\xFF", 4));
  buffer.reset(PatchBuffer::OverMemory(Bytes(ptchSize), Size(ptchSize)));
  ASSERT_TRUE(FindChunk(buffer.get(), FourCC("MD5_"), 0, &found));
  EXPECT_EQ(found, 16u);
  // A chunk whose size reaches past the end ends the search.
  std::string longChunk = patch;
  // 16 + 0xFFFFFFF0 is exactly 2^32, which wraps to 0 in 32 bits. A search that added without care
  // would start again at the PTCH chunk.
  longChunk.replace(20, 4, std::string("\xF0\xFF\xFF\xFF", 4));
  buffer.reset(PatchBuffer::OverMemory(Bytes(longChunk), Size(longChunk)));
  EXPECT_FALSE(FindChunk(buffer.get(), FourCC("XFRM"), 0, &found));
  // Seven bytes from the end there is no room for a chunk's 4-byte tag and 4-byte size.
  EXPECT_FALSE(FindChunk(buffer.get(), FourCC("PTCH"), Size(patch) - 7, &found));

  const Corvanta::Patch::MemoryRange range{Bytes(patch), Size(patch)};
  char out[4] = {};
  EXPECT_TRUE(range.Read(0, out, 4));
  EXPECT_EQ(std::string(out, 4), "PTCH");
  // The first read ends exactly at the end and the next ends one byte past it. UINT32_MAX + 2
  // would wrap to 1, so the last one checks that the sum isn't taken in 32 bits.
  EXPECT_TRUE(range.Read(Size(patch) - 4, out, 4));
  EXPECT_FALSE(range.Read(Size(patch) - 3, out, 4));
  EXPECT_FALSE(range.Read(UINT32_MAX, out, 2));
}

}  // namespace

namespace {

// Patch bytes served in pieces, with the reads it was asked for.
class PieceStream : public Corvanta::Patch::IStream {
 public:
  explicit PieceStream(std::string bytes) : bytes_(std::move(bytes)) {}
  uint32_t GetSize() override { return Size(bytes_); }
  void Read(uint32_t offset, void* destination, uint32_t count) override {
    // Recorded before the range check, so a read that is out of range shows up in the list too.
    reads.push_back({offset, count});
    // Widened to 64 bits so that offset + count can't wrap. The assertion returns from Read on
    // failure and so skips the copy.
    ASSERT_LE(uint64_t{offset} + count, bytes_.size());
    std::memcpy(destination, bytes_.data() + offset, count);
  }
  std::vector<std::pair<uint32_t, uint32_t>> reads;

 private:
  std::string bytes_;
};

TEST(PatchTest, AStreamBackedPatchLoadsOnlyWhatIsAskedFor) {
  using Corvanta::Patch::PatchBuffer;
  const std::string patch = PtchPatch("BSDP", SimpleBsdiff40(kSource, kTarget), kSource, kTarget);
  // Declared before the parsed patch, and so destroyed after it: Apply still reads from this
  // stream.
  PieceStream stream(patch);
  std::string reason;
  std::unique_ptr<Corvanta::Patch::Patch> parsed(
      Corvanta::Patch::ParsePatch(PatchBuffer::OverStream(&stream), &reason));
  ASSERT_NE(parsed, nullptr) << reason;
  // The three chunk heads and the digests, read in order from the first byte not yet present.
  ASSERT_FALSE(stream.reads.empty());
  uint32_t next = 0;
  // Each read must begin where the last one ended, which rules out both gaps and bytes fetched
  // twice.
  for (const auto& [offset, count] : stream.reads) {
    EXPECT_EQ(offset, next);
    next = offset + count;
  }
  // The XFRM chunk starts at 56 and its head takes 12 bytes, so none of the transform's data is
  // loaded by parsing.
  EXPECT_EQ(next, 68u);
  EXPECT_EQ(parsed->GetTargetSize(), Size(kTarget));
  std::string target(kTarget.size(), '\0');
  ASSERT_TRUE(parsed->Apply(Bytes(kSource), Size(kSource), reinterpret_cast<uint8_t*>(target.data()), Size(kTarget)));
  EXPECT_EQ(target, kTarget);
  // Applying has now fetched the rest, up to the last byte.
  EXPECT_EQ(stream.reads.back().first + stream.reads.back().second, Size(patch));

  PieceStream small(patch.substr(0, 40));
  std::unique_ptr<PatchBuffer> buffer(PatchBuffer::OverStream(&small));
  char out[8] = {};
  // 32 + 8 is the whole 40-byte stream; starting at 33 needs a byte that isn't there.
  EXPECT_TRUE(buffer->ReadAt(32, out, 8));
  EXPECT_FALSE(buffer->ReadAt(33, out, 8));
  EXPECT_EQ(buffer->EnsureLoaded(40, 1), nullptr);
  EXPECT_EQ(buffer->loaded, 40u);
  // Overlapping ranges within the loaded bytes read nothing more.
  const size_t reads = small.reads.size();
  EXPECT_TRUE(buffer->ReadAt(0, out, 4));
  EXPECT_EQ(std::string(out, 4), "PTCH");
  EXPECT_EQ(small.reads.size(), reads);
}

TEST(PatchTest, ThreadsApplyPatchesAtOnce) {
  // The shared null stream is the only thing patches held in memory have in common.
  const std::vector<std::string> patches = {
      PtchPatch("BSDP", SimpleBsdiff40(kSource, kTarget), kSource, kTarget),
      PtchPatch("BSD0", Rle(SimpleBsdiff40(kSource, kTarget)), kSource, kTarget),
      LegacyPatchBytes(4, Rle(SimpleBsdiff40(kSource, kTarget), 24), kSource, Size(kTarget)),
  };
  // Each thread writes only its own slot, and the slots are read after the joins, so the counts
  // need no lock.
  std::vector<int> mismatches(6, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < mismatches.size(); ++t)
    threads.emplace_back([&, t] {
      // Starting at t + i keeps neighbouring threads on different patches in the same round and
      // takes each thread through all three.
      for (int i = 0; i < 200; ++i)
        if (Apply(patches[(t + i) % patches.size()], kSource, Size(kTarget)) != kTarget) ++mismatches[t];
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(mismatches.size(), 0));
}

}  // namespace
