/*
 * Plays a download from both ends: a fake fetcher stands in for the hosts and a recording sink for
 * the caller. A test makes an engine, adds a server set and starts a request, then feeds the
 * started fetches by hand: a response (Respond, or Issue and Begin), Content, and End. The last
 * byte completes a download inside Content, so results are often checked before End. Settle lets
 * the engine act on what has happened, such as starting the next fetch, and must precede checks
 * that depend on it.
 */
#include "qhl_dl2/downloader/ActiveDownload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hash/MD5.h"
#include "base/log/crv/testsupport/CapturingSink.h"
#include "qhl_dl2/downloader/testsupport/FakeFetcher.h"
#include "qhl_dl2/testsupport/LogMatch.h"

namespace qhl {
namespace {

using testing::EngineTest;
using testing::FakeFetcher;
using testing::Logged;
using testing::Outcome;
using testing::RecordingSink;

using ActiveDownloadTest = EngineTest;

TEST_F(ActiveDownloadTest, RacingFetchesGiveTheSinkEveryByteOnceInOrder) {
  crv::log::testing::CapturingSink log;
  MakeEngine();
  AddServers("default", {"127.0.0.1", "127.0.0.2", "127.0.0.3"});
  auto file = File(400000);
  Corvanta::Lock::RefPtr<RecordingSink> sink;
  Outcome outcome;
  Start(Request("f", 0, 400000), sink, outcome);
  // One fetch per host: all three race for the same range, and the blocks below decide whose bytes
  // count.
  ASSERT_EQ(fetcher_->started.size(), 3u);
  uint64_t a = fetcher_->started[0].id, b = fetcher_->started[1].id, c = fetcher_->started[2].id;
  for (uint64_t id : {a, b, c}) ASSERT_TRUE(fetcher_->Respond(id, 400000));

  // Host a alone brings the stream to offset 300000; the lags below are measured from there to the
  // start of a block.
  for (uint32_t at = 0; at < 300000; at += 10000) ASSERT_TRUE(fetcher_->Content(a, file, at, 10000));
  // Behind by no more than the lag threshold: taken and ignored.
  EXPECT_TRUE(fetcher_->Content(b, file, 290000, 10000));
  // 300000 - 283616 = 16384, the largest lag still accepted here. The block ends at 293616, so it
  // holds nothing new and must leave the offset where it is.
  EXPECT_TRUE(fetcher_->Content(b, file, 283616, 10000));
  // Further behind: refused quietly; 256 KiB behind: refused and logged.
  EXPECT_FALSE(fetcher_->Content(b, file, 280000, 10000));
  EXPECT_FALSE(Logged(log, "Downloader", "fetcher content lag"));
  // This block starts at 37856, exactly kMaxLag behind, so the limit itself already counts as a
  // fetcher fault. The block before was 20000 behind, which is refused without a log line.
  EXPECT_FALSE(fetcher_->Content(c, file, 300000 - 262144, 10000));
  EXPECT_TRUE(Logged(log, "Downloader", "fetcher content lag, data rejected"));
  // A block that overlaps the current offset brings only its new part.
  ASSERT_TRUE(fetcher_->Content(a, file, 295000, 10000));
  // The overlapping block started at 295000, so its first 5000 bytes were dropped and the offset
  // is now 305000. Nineteen blocks of 5000 bring it to 400000.
  for (uint32_t at = 305000; at < 400000; at += 5000) ASSERT_TRUE(fetcher_->Content(a, file, at, 5000));

  // No fetch has ended yet: the last byte alone completes the download.
  EXPECT_EQ(outcome.error, DOWNLOAD_OK);
  EXPECT_FALSE(sink->gapOrOverlap);
  EXPECT_TRUE(sink->bytes == file);
  EXPECT_EQ(sink->events.back(), "end DOWNLOAD_OK");
  fetcher_->End(a, FETCH_OK);
  Settle();
  EXPECT_EQ(sink->events.size(), 3u);  // init, begin, one end
}

// Pointer equality shows the missing copy; comparing the bytes alone could not tell a direct
// hand-over from a buffered one.
TEST_F(ActiveDownloadTest, ALargeBlockWithTheBufferEmptyGoesStraightToTheSink) {
  MakeEngine();
  AddServers("default", {"127.0.0.1"});
  auto file = File(200010);
  Corvanta::Lock::RefPtr<RecordingSink> sink;
  Outcome outcome;
  Start(Request("f", 0, 200010), sink, outcome);
  uint64_t id = fetcher_->Last().id;
  ASSERT_TRUE(fetcher_->Respond(id, 200010));
  ASSERT_TRUE(fetcher_->Content(id, file, 0, 200000));
  EXPECT_EQ(sink->blockSizes, (std::vector<uint32_t>{200000}));
  EXPECT_EQ(sink->blockData[0], file.data());  // the fetcher's bytes, not a copy
  // The block that ends the download completes it in Content; the fetch's own
  // end afterwards only removes it.
  ASSERT_TRUE(fetcher_->Content(id, file, 200000, 10));
  // The last 10 bytes are far below a full buffer, yet they reach the sink at once because
  // completion flushes what is left.
  EXPECT_EQ(sink->blockSizes, (std::vector<uint32_t>{200000, 10}));
  EXPECT_EQ(outcome.error, DOWNLOAD_OK);
  fetcher_->End(id, FETCH_OK);
  Settle();
  EXPECT_TRUE(sink->bytes == file);
  // With its fetch ended and the engine settled, the finished download is counted neither as
  // retired nor as active.
  EXPECT_EQ(impl_->RetiredCount(), 0u);
  EXPECT_EQ(impl_->ActiveCount(), 0u);
}

// Which in-order blocks skip the buffer: only whole-buffer blocks while it is
// empty; anything else is gathered so that the sink still gets full buffers.
TEST_F(ActiveDownloadTest, OnlyFullBlocksMeetingAnEmptyBufferSkipIt) {
  // In "after a partial buffer" the 10000 bytes leave room for 55536, so the second block is
  // split: the sink gets one full buffer and 10000 bytes stay behind. In the last case 10000 +
  // 55536 fills the buffer exactly; it is flushed and empty, so the 70000 go through whole, not
  // cut to 65536.
  struct Case {
    const char* name;
    std::vector<uint32_t> blocks;     // fetched in order from offset 0
    std::vector<uint32_t> delivered;  // what the sink gets before the download's end
    std::vector<bool> direct;         // whether each was handed over where it lay
  } cases[] = {
      {"one buffer's worth", {65536}, {65536}, {true}},
      {"one byte short", {65535}, {}, {}},
      {"after a partial buffer", {10000, 65536}, {65536}, {false}},
      {"after the buffer was flushed", {10000, 55536, 70000}, {65536, 70000}, {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeEngine();
    AddServers("default", {"127.0.0.1"});
    auto file = File(300000);
    Corvanta::Lock::RefPtr<RecordingSink> sink;
    Outcome outcome;
    Start(Request("f", 0, 300000), sink, outcome);
    uint64_t id = fetcher_->Last().id;
    ASSERT_TRUE(fetcher_->Respond(id, 300000));
    uint32_t at = 0;
    for (uint32_t block : c.blocks) {
      ASSERT_TRUE(fetcher_->Content(id, file, at, block));
      at += block;
    }
    // Checked before the rest is sent, as completion would flush the partial buffer and add block
    // sizes that the case does not list.
    ASSERT_EQ(sink->blockSizes, c.delivered);
    uint64_t offset = 0;
    // The running sum of delivered sizes is the file offset of each block, hence the address it
    // would have if it had not been copied.
    for (size_t i = 0; i < c.delivered.size(); ++i) {
      // A block handed over directly starts inside the fetcher's bytes.
      EXPECT_EQ(sink->blockData[i] == file.data() + offset, c.direct[i]) << i;
      offset += c.delivered[i];
    }
    // One block brings all that remains. After 65535 bytes, for example, it must first fill the
    // single free byte, and the stream still has to come out without a gap.
    ASSERT_TRUE(fetcher_->Content(id, file, at, 300000 - at));
    EXPECT_TRUE(sink->bytes == file);
    EXPECT_FALSE(sink->gapOrOverlap);
    EXPECT_EQ(outcome.error, DOWNLOAD_OK);
    fetcher_->End(id, FETCH_OK);
    Settle();
  }
}

TEST_F(ActiveDownloadTest, SmallBlocksReachTheSinkInFullBuffers) {
  MakeEngine();
  AddServers("default", {"127.0.0.1"});
  auto file = File(150000);
  Corvanta::Lock::RefPtr<RecordingSink> sink;
  Outcome outcome;
  Start(Request("f", 0, 150000), sink, outcome);
  uint64_t id = fetcher_->Last().id;
  ASSERT_TRUE(fetcher_->Respond(id, 150000));
  for (uint32_t at = 0; at < 150000; at += 10000) ASSERT_TRUE(fetcher_->Content(id, file, at, 10000));
  // Six blocks make 60000 bytes; the seventh gives 5536 to fill the buffer and leaves 4464 for the
  // next one. After two full buffers, 150000 - 131072 = 18928 bytes remain and go out at
  // completion.
  EXPECT_EQ(sink->blockSizes, (std::vector<uint32_t>{65536, 65536, 18928}));
  EXPECT_TRUE(sink->bytes == file);
  EXPECT_EQ(outcome.error, DOWNLOAD_OK);
  fetcher_->End(id, FETCH_OK);
  Settle();
}

TEST_F(ActiveDownloadTest, AFetchEndingShortLeavesTheRestToANewFetch) {
  MakeEngine();
  AddServers("default", {"127.0.0.1"});
  auto file = File(100000);
  Corvanta::Lock::RefPtr<RecordingSink> sink;
  Outcome outcome;
  Start(Request("f", 1000, 99000), sink, outcome);
  uint64_t id = fetcher_->Last().id;
  ASSERT_TRUE(fetcher_->Respond(id, 100000));
  ASSERT_TRUE(fetcher_->Content(id, file, 1000, 30000));
  fetcher_->End(id, FETCH_OK);
  Settle();
  ASSERT_EQ(fetcher_->started.size(), 2u);
  const FetchResource& rest = fetcher_->Last().request.resource;
  // Offsets count from the start of the file, not of the request: 1000 + 30000 = 31000, and 100000
  // - 31000 leaves 69000 to ask for.
  EXPECT_EQ(rest.offset, 31000u);
  EXPECT_EQ(rest.size, 69000u);
  ASSERT_TRUE(fetcher_->Respond(fetcher_->Last().id, 100000));
  ASSERT_TRUE(fetcher_->Content(fetcher_->Last().id, file, 31000, 69000));
  EXPECT_EQ(outcome.error, DOWNLOAD_OK);
  EXPECT_TRUE(sink->bytes == std::vector<uint8_t>(file.begin() + 1000, file.end()));
  // The sink keeps the size of the whole request; the smaller range of the second fetch does not
  // show through.
  EXPECT_EQ(sink->resource.size, 99000u);
}

TEST_F(ActiveDownloadTest, AKnownRequestSizeHoldsWhateverLaterResponsesSay) {
  // The first response does not tell the total; the next one starts where
  // the first broke off and does.
  struct Case {
    const char* name;
    uint64_t offset;
    FetchError firstEnd;
  } cases[] = {
      {"broken transfer", 0, FETCH_ERR_NETWORK},
      {"broken transfer at an offset", 7000, FETCH_ERR_NETWORK},
      {"well framed but short", 0, FETCH_OK},
  };
  for (const auto& c : cases) {
    MakeEngine();
    AddServers("default", {"127.0.0.1"});
    auto file = File(100000);
    Corvanta::Lock::RefPtr<RecordingSink> sink;
    Outcome outcome;
    Start(Request("f", c.offset, 100000 - c.offset), sink, outcome);
    uint64_t first = fetcher_->Last().id;
    // Issue and Begin are called separately here, because the response has to leave the total size
    // unknown.
    fetcher_->Issue(first);
    ASSERT_TRUE(fetcher_->Begin(first, c.offset, 100000 - c.offset, kDownloadSizeUnknown)) << c.name;
    EXPECT_EQ(sink->resource.size, 100000 - c.offset) << c.name;
    // The length is shortened by the offset, so the first fetch breaks off at 60000 in each case
    // and the second one is the same for all.
    ASSERT_TRUE(fetcher_->Content(first, file, c.offset, 60000 - static_cast<uint32_t>(c.offset))) << c.name;
    fetcher_->End(first, c.firstEnd);
    Settle();
    EXPECT_FALSE(outcome.done) << c.name;
    ASSERT_EQ(fetcher_->started.size(), 2u) << c.name;
    uint64_t rest = fetcher_->Last().id;
    EXPECT_EQ(fetcher_->Last().request.resource.offset, 60000u) << c.name;
    EXPECT_EQ(fetcher_->Last().request.resource.size, 40000u) << c.name;
    fetcher_->Issue(rest);
    ASSERT_TRUE(fetcher_->Begin(rest, 60000, 40000, 100000)) << c.name;
    // A block reaching past the end is cut there, and never read beyond itself.
    std::vector<uint8_t> longer(file);
    // The file's bytes are followed by 10000 of 0xee. The block covers 60000 to 110000, of which
    // 40000 bytes belong to the download; any filler in the sink would show in the comparison.
    longer.resize(110000, 0xee);
    ASSERT_TRUE(fetcher_->Content(rest, longer, 60000, 50000)) << c.name;
    EXPECT_EQ(outcome.error, DOWNLOAD_OK) << c.name;
    EXPECT_FALSE(sink->gapOrOverlap) << c.name;
    EXPECT_TRUE(sink->bytes == std::vector<uint8_t>(file.begin() + static_cast<ptrdiff_t>(c.offset), file.end()))
        << c.name << ": " << sink->bytes.size() << " bytes";
    fetcher_->End(rest, FETCH_OK);
    Settle();
    // Drops the engine while this pass's sink and outcome still exist; the next case starts with a
    // new one.
    impl_.reset();
  }
}

TEST_F(ActiveDownloadTest, AFetchEndingWellFramedButShortPenalisesItsHost) {
  MakeEngine();
  auto set = AddServers("default", {"127.0.0.1", "127.0.0.2"});
  auto file = File(100000);
  Corvanta::Lock::RefPtr<RecordingSink> sink;
  Outcome outcome;
  Start(Request("f", 0, 100000), sink, outcome);
  ASSERT_EQ(fetcher_->started.size(), 2u);
  uint64_t bad = fetcher_->started[0].id, good = fetcher_->started[1].id;
  std::string badHost = HostOf(fetcher_->started[0]);
  ASSERT_TRUE(fetcher_->Respond(bad, 100000));
  ASSERT_TRUE(fetcher_->Content(bad, file, 0, 30000));
  fetcher_->End(bad, FETCH_OK);
  Settle();
  EXPECT_FALSE(outcome.done);
  // The order of the started fetches need not be that of the set, so the bad host's record is
  // found by its address text. Comparing with isBad also checks that the other host stays
  // unblocked.
  for (size_t i = 0; i < 2; ++i) {
    detail::DlHostInfo& record = HostRecord(*set, i);
    char text[kNetworkAddressTextSize];
    bool isBad = record.address.Format(text, sizeof text) == badHost;
    EXPECT_EQ(record.backoff.IsBlocked(impl_->Parameters().backoff, now_), isBad) << text;
  }
  // The racing host brings the rest.
  ASSERT_TRUE(fetcher_->Respond(good, 100000));
  // The good host starts from 0 although 30000 bytes have arrived. Its blocks at 0 and 10000 lie
  // more than 16384 behind, so the results of Content are not asserted; new bytes begin with the
  // block at 30000.
  for (uint32_t at = 0; at < 100000; at += 10000) fetcher_->Content(good, file, at, 10000, false);
  EXPECT_EQ(outcome.error, DOWNLOAD_OK);
  EXPECT_TRUE(sink->bytes == file);
}

TEST_F(ActiveDownloadTest, ASinkThatRefusesEndsTheDownloadRejected) {
  struct Case {
    bool refuseBegin;
    // The largest value lets all content through; 0 makes the sink refuse the first block.
    uint64_t refuseAfter;
  } cases[] = {{true, UINT64_MAX}, {false, 0}};
  for (const Case& c : cases) {
    MakeEngine();
    AddServers("default", {"127.0.0.1"});
    auto file = File(100000);
    Corvanta::Lock::RefPtr<RecordingSink> sink(new RecordingSink);
    sink->refuseBegin = c.refuseBegin;
    sink->refuseContentAfter = c.refuseAfter;
    Outcome outcome;
    Start(Request("f", 0, 100000), sink, outcome);
    uint64_t id = fetcher_->Last().id;
    // 70000 bytes exceed a full buffer, so the sink sees them, and can refuse them, within this
    // call. When Begin is refused there is no content to send.
    if (fetcher_->Respond(id, 100000)) fetcher_->Content(id, file, 0, 70000);
    Settle();
    EXPECT_EQ(outcome.error, DOWNLOAD_ERR_REJECTED) << c.refuseBegin;
    EXPECT_EQ(sink->events.back(), "end DOWNLOAD_ERR_REJECTED");
    // A refusal by the sink is final: no second fetch is tried, unlike after a host's failure.
    EXPECT_EQ(fetcher_->started.size(), 1u) << c.refuseBegin;
    impl_.reset();
  }
}

TEST_F(ActiveDownloadTest, ARetryIsPinnedToTheHostThatAnsweredFirstAndItsDigestIsCompared) {
  crv::log::testing::CapturingSink log;
  StandardDownloaderParameters p;
  p.eventAnalysis = 1;
  MakeEngine(p);
  AddServers("default", {"127.0.0.1", "127.0.0.2"});
  auto file = File(5000);

  Corvanta::Lock::RefPtr<RecordingSink> first;
  Outcome firstOutcome;
  Start(Request("f", 0, 5000, "default", DOWNLOAD_FLAG_RETRY), first, firstOutcome);
  ASSERT_EQ(fetcher_->started.size(), 1u);  // one host until the response begins
  EXPECT_EQ(fetcher_->Last().request.flags & FETCH_FLAG_NO_CACHE, uint32_t{FETCH_FLAG_NO_CACHE});
  uint64_t slow = fetcher_->Last().id;
  fetcher_->Issue(slow);
  // One millisecond past five seconds without a response, a second host is asked as well.
  Tick(5 * kSecond + kMs);
  ASSERT_EQ(fetcher_->started.size(), 2u);
  uint64_t fast = fetcher_->Last().id;
  std::string pinned = HostOf(fetcher_->Last());
  ASSERT_TRUE(fetcher_->Respond(fast, 5000));
  // The first response to begin pins the download to its host, and the slower fetch is cancelled
  // at once.
  EXPECT_EQ(fetcher_->cancels, std::vector<uint64_t>{slow});
  EXPECT_FALSE(fetcher_->Content(slow, file, 0, 100, false));
  EXPECT_TRUE(Logged(log, "Downloader", "rejecting retry data from host"));
  ASSERT_TRUE(fetcher_->Content(fast, file, 0, 5000));
  fetcher_->End(fast, FETCH_OK);
  Settle();
  EXPECT_EQ(firstOutcome.error, DOWNLOAD_OK);
  EXPECT_TRUE(first->bytes == file);

  // The same range again: the host that served it is avoided for a while, so
  // the other host answers; the same bytes from another address count.
  Corvanta::Lock::RefPtr<RecordingSink> second;
  Outcome secondOutcome;
  Start(Request("f", 0, 5000, "default", DOWNLOAD_FLAG_RETRY), second, secondOutcome);
  uint64_t other = fetcher_->Last().id;
  EXPECT_NE(HostOf(fetcher_->Last()), pinned);
  ASSERT_TRUE(fetcher_->Respond(other, 5000));
  ASSERT_TRUE(fetcher_->Content(other, file, 0, 5000));
  fetcher_->End(other, FETCH_OK);
  Settle();
  EXPECT_EQ(secondOutcome.error, DOWNLOAD_OK);
  EXPECT_EQ(impl_->Analyzer().GetCounters().tier1Failed, 1u);

  // Each event names the host and carries the digest of the delivered bytes.
  auto digest = Corvanta::Hash::MD5(file.data(), file.size());
  std::string hex;
  // Writes the high half of each byte first: 0x3f gives "3", then "f".
  for (uint8_t b : digest) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  auto events = impl_->Analyzer().Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].fields.at(StandardEventAnalyzer::FIELD_ADDRESS), pinned);
  EXPECT_NE(events[1].fields.at(StandardEventAnalyzer::FIELD_ADDRESS), pinned);
  for (const auto& event : events) {
    EXPECT_EQ(event.path, "f");
    EXPECT_EQ(event.size, 5000u);
    EXPECT_EQ(event.fields.at(StandardEventAnalyzer::FIELD_MD5), hex);
    EXPECT_EQ(event.fields.at(StandardEventAnalyzer::FIELD_ERROR), "DOWNLOAD_OK");
  }

  // A failed retry is recorded with its error only.
  Corvanta::Lock::RefPtr<RecordingSink> third;
  Outcome thirdOutcome;
  uint64_t id = Start(Request("g", 0, 5000, "default", DOWNLOAD_FLAG_RETRY), third, thirdOutcome);
  // Cancelled before any response, so there is neither a host nor a digest to record; comparing
  // the whole map shows that neither field is present.
  impl_->Cancel(id);
  Settle();
  events = impl_->Analyzer().Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].fields,
            (std::map<uint32_t, std::string>{{StandardEventAnalyzer::FIELD_ERROR, "DOWNLOAD_CANCELED"}}));
}

TEST_F(ActiveDownloadTest, ARetryThatMustGoOnStaysWithItsHost) {
  MakeEngine();
  AddServers("default", {"127.0.0.1", "127.0.0.2", "127.0.0.3"});
  auto file = File(8000);
  Corvanta::Lock::RefPtr<RecordingSink> sink;
  Outcome outcome;
  Start(Request("f", 0, 8000, "default", DOWNLOAD_FLAG_RETRY), sink, outcome);
  ASSERT_EQ(fetcher_->started.size(), 1u);
  std::string pinned = HostOf(fetcher_->Last());
  uint64_t first = fetcher_->Last().id;
  ASSERT_TRUE(fetcher_->Respond(first, 8000));
  ASSERT_TRUE(fetcher_->Content(first, file, 0, 3000));
  fetcher_->End(first, FETCH_OK);  // short: the rest comes from the same host
  Settle();
  ASSERT_EQ(fetcher_->started.size(), 2u);
  // Two other hosts are free, and an ordinary download would avoid a host that ended short; the
  // pin outweighs that.
  EXPECT_EQ(HostOf(fetcher_->Last()), pinned);
  EXPECT_EQ(fetcher_->Last().request.resource.offset, 3000u);
  ASSERT_TRUE(fetcher_->Respond(fetcher_->Last().id, 8000));
  ASSERT_TRUE(fetcher_->Content(fetcher_->Last().id, file, 3000, 5000));
  EXPECT_EQ(outcome.error, DOWNLOAD_OK);
  EXPECT_TRUE(sink->bytes == file);
}

TEST_F(ActiveDownloadTest, DynamicContentStartsOverAndTakesTheNewSize) {
  MakeEngine();
  AddServers("default", {"127.0.0.1"});
  auto before = File(8000), after = File(9000);
  // Makes the two versions differ in their first byte, so the bytes after the restart can be told
  // from the old ones.
  after[0] ^= 0xff;
  Corvanta::Lock::RefPtr<RecordingSink> sink;
  Outcome outcome;
  Start(Request("f", 0, kDownloadSizeUnknown, "default", DOWNLOAD_FLAG_DYNAMIC), sink, outcome);
  uint64_t first = fetcher_->Last().id;
  ASSERT_TRUE(fetcher_->Respond(first, 8000));
  ASSERT_TRUE(fetcher_->Content(first, before, 0, 3000));
  fetcher_->End(first, FETCH_ERR_SERVER);
  Settle();
  ASSERT_EQ(fetcher_->started.size(), 2u);
  uint64_t second = fetcher_->Last().id;
  EXPECT_EQ(fetcher_->Last().request.resource.offset, 0u);
  ASSERT_TRUE(fetcher_->Respond(second, 9000));
  ASSERT_TRUE(fetcher_->Content(second, after, 0, 9000));
  EXPECT_EQ(outcome.error, DOWNLOAD_OK);
  // The sink ends up with 3000 old and 9000 new bytes. The old ones were too few to fill a buffer,
  // so they are handed over before the restart and not dropped.
  std::vector<uint8_t> expected(before.begin(), before.begin() + 3000);
  expected.insert(expected.end(), after.begin(), after.end());
  EXPECT_TRUE(sink->bytes == expected);
}

// The host mistakes that used to cost nothing: each one now uses up an
// attempt and penalises the host, so the download ends.
TEST_F(ActiveDownloadTest, HostsThatIgnoreTheRangeOrNeverConnectUseUpAttempts) {
  struct Case {
    const char* name;
    Duration blocked;
    void (*fail)(FakeFetcher& fetcher, uint64_t id);
  } cases[] = {
      {"200 to a ranged request", 10 * kSecond,
       [](FakeFetcher& f, uint64_t id) {
         // The body from 0 to 4096 does contain the requested 1000 to 1100, but it does not start
         // where the fetch asked, so Begin refuses it.
         f.Issue(id);
         EXPECT_FALSE(f.Begin(id, 0, 4096, 4096));  // the whole body, from 0
       }},
      {"connect attempts timed out", 5 * kSecond, [](FakeFetcher& f, uint64_t id) { f.End(id, FETCH_CANCELED); }},
  };
  for (const Case& c : cases) {
    MakeEngine();
    auto set = AddServers("default", {"127.0.0.1"});
    Corvanta::Lock::RefPtr<RecordingSink> sink;
    Outcome outcome;
    Start(Request("f", 1000, 100), sink, outcome);
    for (int attempt = 0; attempt < 5; ++attempt) {
      ASSERT_EQ(fetcher_->Running(), 1u) << c.name << " " << attempt;
      c.fail(*fetcher_, fetcher_->Last().id);
      // Read before Settle, right after the first failure, so the difference is the full blocking
      // time.
      if (attempt == 0) {
        EXPECT_EQ(HostRecord(*set, 0).backoff.until - now_, c.blocked) << c.name;
      }
      Settle();
    }
    // Five failures use up the attempts; a sixth fetch is not started, and the download ends as
    // not available.
    EXPECT_EQ(fetcher_->Running(), 0u) << c.name;
    EXPECT_EQ(outcome.error, DOWNLOAD_ERR_NOT_AVAILABLE) << c.name;
    impl_.reset();
  }
}

TEST_F(ActiveDownloadTest, TheServerSetNameIsTheDownloadsOwnCopy) {
  MakeEngine();
  AddServers("cdn-a", {"127.0.0.1"});
  Corvanta::Lock::RefPtr<RecordingSink> sink;
  Outcome outcome;
  {
    std::string name = "cdn-a";
    Start(Request("f", 0, 100, name.c_str()), sink, outcome);
    // Overwrites the characters the request pointed at with a name of equal length, then the
    // string goes out of scope. A download that kept the caller's pointer would no longer find
    // "cdn-a" there.
    name.assign("zzzzz");
  }
  // The sink given to the fetcher is the download itself, which gives the test access to its
  // request.
  auto* download = static_cast<StandardDownloaderImpl::ActiveDownload*>(fetcher_->Last().sink);
  EXPECT_STREQ(download->Request().serverSet, "cdn-a");
  impl_->CancelSet("cdn-a");
  Settle();
  EXPECT_EQ(outcome.error, DOWNLOAD_CANCELED);
}

}  // namespace
}  // namespace qhl
