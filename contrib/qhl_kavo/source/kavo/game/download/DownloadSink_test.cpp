/*
 * Drives the download sinks by hand, making the calls a downloader would make: Init with an id and
 * a request, Begin with the resource, Content for each piece, then End. Most tests go through a
 * helper that runs Init and Begin, so their bodies start where content arrives. Offsets given to
 * Content are absolute within the remote file, while a sink counts and stores from the offset of
 * the resource it began with. The tests cover that arithmetic, the refusal of foreign ids, size
 * limits, and what each kind of sink does with bytes it cannot take.
 */
#include "kavo/download/DownloadSink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kavo/MemoryFile.h"
#include "kavo/testsupport/LogCapture.h"

namespace kavo {
namespace {

constexpr uint64_t kId = 41;

// An unknown size adds nothing to the total, so the marker value never enters the sum: offset 5
// and size 5 total 10, offset 5 and unknown size total 5.
qhl::DownloadResource Resource(uint64_t offset, uint64_t size) {
  qhl::DownloadResource r;
  r.id = 7;
  r.offset = offset;
  r.size = size;
  r.totalSize = offset + (size == qhl::kDownloadSizeUnknown ? 0 : size);
  return r;
}

// The piece only points into the string, which must live until Content returns. A temporary made
// from a literal does, because it lasts to the end of the full expression that holds the call.
qhl::DownloadContent Piece(const std::string& bytes, uint64_t offset) {
  qhl::DownloadContent c;
  c.data = reinterpret_cast<const uint8_t*>(bytes.data());
  c.length = static_cast<uint32_t>(bytes.size());
  c.offset = offset;
  return c;
}

// A failed ASSERT here leaves only this helper, not the test that called it, so the test goes on
// and reports its own failures too.
template <class Sink>
void Start(Sink& sink, uint64_t offset, uint64_t size) {
  qhl::DownloadRequest request;
  std::string set = "cdn";
  request.serverSet = set.c_str();
  request.offset = offset;
  sink.Init(kId, request);
  set = "gone";  // the sink keeps its own copy of the set name
  ASSERT_STREQ(sink.Request().serverSet, "cdn");
  ASSERT_TRUE(sink.Begin(kId, Resource(offset, size)));
}

TEST(DownloadSinkTest, CallbacksOfAnotherDownloadAreRefused) {
  Corvanta::Lock::RefPtr<DownloadSink> sink(new DownloadSink);
  Start(*sink, 0, 10);
  test::LogCapture log;
  std::string bytes = "abc";
  // The id is 42 where 41 was given to Init. Begin, Content and End are each refused and each log
  // once, which makes the three messages counted below.
  EXPECT_FALSE(sink->Begin(kId + 1, Resource(5, 5)));
  EXPECT_FALSE(sink->Content(kId + 1, Piece(bytes, 0)));
  sink->End(kId + 1, qhl::DOWNLOAD_ERR_FAILURE);
  EXPECT_EQ(log.Count("download ID mismatch (expected 41, got 42)"), 3);
  EXPECT_EQ(sink->Resource().offset, 0u);
  EXPECT_EQ(sink->Received(), 0u);
  EXPECT_FALSE(sink->Completed());
  // The same call with the right id does complete the sink, so the refusal above came from the id
  // and not from the error code.
  sink->End(kId, qhl::DOWNLOAD_CANCELED);
  EXPECT_TRUE(sink->Completed());
  EXPECT_EQ(sink->GetError(), qhl::DOWNLOAD_CANCELED);
}

TEST(DownloadSinkTest, ReceivedCountsFromTheResourceOffsetIn64Bits) {
  Corvanta::Lock::RefPtr<DownloadSink> sink(new DownloadSink);
  const uint64_t far = uint64_t{5} << 32;
  Start(*sink, far, qhl::kDownloadSizeUnknown);
  std::string bytes(100, 'x');
  // The piece lies 4 GiB past the resource offset, so the count is that distance plus its 100
  // bytes. A 32-bit count would come out as 100.
  ASSERT_TRUE(sink->Content(kId, Piece(bytes, far + (uint64_t{1} << 32))));
  EXPECT_EQ(sink->Received(), (uint64_t{1} << 32) + 100);
}

TEST(DownloadSinkTest, BufferSinkTakesPiecesInOrderWithinItsLimit) {
  struct Case {
    const char* name;
    uint64_t limit, announced;
    std::vector<std::pair<uint64_t, uint64_t>> pieces;  // (position, length) from the resource offset
    bool begins;
    int accepted;  // pieces accepted before the first refusal
    const char* message;
  };
  // A limit of 0 means no limit, as the rows announcing 50 bytes show. With a limit of 100, the
  // pieces of 60 and 41 bytes reach 101, so the second is refused although no size was announced.
  // An empty piece passes only as one more piece at the expected position.
  const Case cases[] = {
      {"within the limit", 100, 100, {{0, 60}, {60, 40}}, true, 2, nullptr},
      {"announced above", 100, 101, {}, false, 0, "download size (101 bytes) exceeds size limit (100 bytes)"},
      {"grows past the limit",
       100,
       qhl::kDownloadSizeUnknown,
       {{0, 60}, {60, 41}},
       true,
       1,
       "download size limit exceeded"},
      {"a gap", 0, 50, {{0, 10}, {11, 10}}, true, 1, "download content delivered out-of-order"},
      {"a repeat", 0, 50, {{0, 10}, {5, 10}}, true, 1, "download content delivered out-of-order"},
      {"an empty piece in place", 0, 50, {{0, 10}, {10, 0}, {10, 5}}, true, 3, nullptr},
  };
  const uint64_t offset = 1000;  // a range download: positions count from it
  for (const Case& c : cases) {
    test::LogCapture log;
    Corvanta::Lock::RefPtr<DownloadBufferSink> sink(new DownloadBufferSink(c.limit));
    qhl::DownloadRequest request;
    sink->Init(kId, request);
    EXPECT_EQ(sink->Begin(kId, Resource(offset, c.announced)), c.begins) << c.name;
    int accepted = 0;
    std::string expected;
    for (auto [position, length] : c.pieces) {
      // Each piece is filled with its own letter, 'a' then 'b' and so on, so the comparison below
      // also shows a piece stored in the wrong place or a refused one that left bytes behind.
      std::string bytes(length, static_cast<char>('a' + accepted));
      if (!sink->Content(kId, Piece(bytes, offset + position))) break;
      expected += bytes;
      ++accepted;
    }
    EXPECT_EQ(accepted, c.accepted) << c.name;
    EXPECT_EQ(std::string(sink->Data().begin(), sink->Data().end()), expected) << c.name;
    if (c.message) {
      EXPECT_TRUE(log.Contains(c.message)) << c.name;
    }
  }
}

TEST(DownloadSinkTest, BufferSinkReservesNoMoreThanItsCapOnTheServersWord) {
  Corvanta::Lock::RefPtr<DownloadBufferSink> sink(new DownloadBufferSink(0));
  qhl::DownloadRequest request;
  sink->Init(kId, request);
  // No limit is set, so a claim of 1 TiB is accepted, but memory set aside in advance stays within
  // kMaxReserve.
  ASSERT_TRUE(sink->Begin(kId, Resource(0, uint64_t{1} << 40)));
  EXPECT_LE(sink->Data().capacity(), DownloadBufferSink::kMaxReserve);
  Corvanta::Lock::RefPtr<DownloadBufferSink> unknown(new DownloadBufferSink(0));
  unknown->Init(kId, request);
  ASSERT_TRUE(unknown->Begin(kId, Resource(0, qhl::kDownloadSizeUnknown)));
  EXPECT_EQ(unknown->Data().capacity(), 0u);
}

TEST(DownloadSinkTest, CopyToHandsOutExactlyTheBytes) {
  Corvanta::Lock::RefPtr<DownloadBufferSink> sink(new DownloadBufferSink);
  Start(*sink, 0, 3);
  // Starts out non-null so that the null check below proves CopyTo replaced the pointer.
  std::unique_ptr<uint8_t[]> out(new uint8_t[1]);
  EXPECT_EQ(sink->CopyTo(out), 0u);
  EXPECT_EQ(out, nullptr) << "nothing received releases the old array";
  std::string bytes = "xyz";
  ASSERT_TRUE(sink->Content(kId, Piece(bytes, 0)));
  EXPECT_EQ(sink->CopyTo(out), 3u);
  EXPECT_EQ(std::memcmp(out.get(), "xyz", 3), 0);
}

TEST(DownloadSinkTest, FixedBufferSinkDropsWhatDoesNotFit) {
  uint8_t buffer[10];
  std::memset(buffer, '.', sizeof buffer);
  Corvanta::Lock::RefPtr<DownloadFixedBufferSink> sink(new DownloadFixedBufferSink(buffer, sizeof buffer));
  Start(*sink, 500, 100);
  // Offset 506 is position 6 of a download that begins at 500, so only 4 of the 8 bytes fit in the
  // 10-byte buffer.
  EXPECT_TRUE(sink->Content(kId, Piece("ABCDEFGH", 506)));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 10), "......ABCD");
  EXPECT_TRUE(sink->Content(kId, Piece("xy", 500)));  // any order
  EXPECT_TRUE(sink->Content(kId, Piece("zz", 510)));  // past the end: accepted, nothing copied
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 10), "xy....ABCD");
  sink->Detach();
  // After Detach the sink still accepts content but no longer touches the buffer, so the caller
  // may reuse or free it while pieces keep arriving.
  EXPECT_TRUE(sink->Content(kId, Piece("qqqq", 500)));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 10), "xy....ABCD");
}

struct Told : ReadProgress {
  std::vector<uint64_t> counts;
  void OnReceived(uint64_t bytes) override { counts.push_back(bytes); }
};

TEST(DownloadSinkTest, FixedBufferSinkTellsItsHookTheBytesHeldUntilDetached) {
  uint8_t buffer[10];
  Told told;
  Corvanta::Lock::RefPtr<DownloadFixedBufferSink> sink(new DownloadFixedBufferSink(buffer, sizeof buffer, &told));
  Start(*sink, 500, 100);
  EXPECT_TRUE(sink->Content(kId, Piece("ABCD", 500)));
  EXPECT_FALSE(sink->Content(kId + 1, Piece("EF", 504)));   // another download's piece is not counted
  EXPECT_TRUE(sink->Content(kId, Piece("EFGHIJKL", 504)));  // past the buffer: the count stops at its size
  sink->Detach();
  EXPECT_TRUE(sink->Content(kId, Piece("MN", 512)));
  // The first piece brings the count to 4. The second would bring it to 12 but is capped at the
  // buffer's 10, and the piece after Detach reports nothing.
  EXPECT_EQ(told.counts, (std::vector<uint64_t>{4, 10}));
}

TEST(DownloadSinkTest, FileSinkWritesInArrivalOrderAndKeepsTheWriteError) {
  Corvanta::Lock::RefPtr<MemoryFile> file(new MemoryFile);
  Corvanta::Lock::RefPtr<DownloadFileSink> sink(new DownloadFileSink(Corvanta::Lock::RefPtr<IFile>(file.Get())));
  Start(*sink, 0, 6);
  ASSERT_TRUE(sink->Content(kId, Piece("abc", 0)));
  ASSERT_TRUE(sink->Content(kId, Piece("def", 3)));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file->Data()), file->Size()), "abcdef");
  EXPECT_EQ(sink->WriteError(), E_SUCCESS);

  uint8_t fixed[2];
  Corvanta::Lock::RefPtr<MemoryFile> small(new MemoryFile(fixed, sizeof fixed));  // cannot grow
  Corvanta::Lock::RefPtr<DownloadFileSink> failing(new DownloadFileSink(Corvanta::Lock::RefPtr<IFile>(small.Get())));
  Start(*failing, 0, 6);
  test::LogCapture log;
  // Content answers only yes or no. The sink keeps the file's error code so that the caller can
  // learn why the write failed.
  EXPECT_FALSE(failing->Content(kId, Piece("abcdef", 0)));
  EXPECT_NE(failing->WriteError(), E_SUCCESS);
  EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "DownloadSink", "error writing content to file '"));
}

}  // namespace
}  // namespace kavo
