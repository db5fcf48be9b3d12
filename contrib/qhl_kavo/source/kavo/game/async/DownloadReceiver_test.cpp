// The streamer's download receiver fed directly, as the downloader's network
// thread would, over memory storage that records every write.

#include "kavo/game/async/DownloadReceiver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kavo/async/AsyncControl.h"
#include "kavo/client_handler/MemoryHandler.h"
#include "kavo/encoding/PangolinKey.h"
#include "kavo/game/async/AsyncStreamerImpl.h"
#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/SeededBytes.h"

namespace kavo::detail {
namespace {

using Corvanta::Lock::RefPtr;

struct Write {
  uint32_t kind;
  FileSpan span;
  friend bool operator==(const Write&, const Write&) = default;
};

// Memory storage that keeps a list of the writes it was asked for.
class RecordingStore : public IResidentHandler {
 public:
  RecordingStore() : IResidentHandler(1), memory_(RefPtr<MemoryHandler>::Adopt(CreateMemoryHandler({}))) {}
  QueryResult Query(const QueryParams& q) override {
    if (q.kind & QA_WRITE_DATA) {
      std::lock_guard<std::mutex> lock(mutex_);
      writes.push_back({q.kind, q.span});
    }
    return memory_->Query(q);
  }
  Error GetResidentSpans(const Key& key, const FileSpan& span, bool resident, FileSpan* out, uint32_t capacity,
                         uint32_t* count) override {
    return memory_->GetResidentSpans(key, span, resident, out, capacity, count);
  }
  std::string Stored(const Key& key) {
    const uint8_t* d = memory_->GetData(key);
    return d ? std::string(reinterpret_cast<const char*>(d), memory_->GetSize(key)) : std::string();
  }
  MemoryHandler* memory() { return memory_.Get(); }
  std::vector<Write> writes;

 private:
  RefPtr<MemoryHandler> memory_;
  std::mutex mutex_;
};

const Key kKey("0123456789abcdef", 16);
const Key kArchive("fedcba9876543210", 16);

// Each case runs for a residency request (slots written on the dispatcher)
// and for a synchronous read (slots written as they fill).
class DownloadReceiverTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    store_ = RefPtr<RecordingStore>::Adopt(new RecordingStore);
    MakeStreamer(nullptr);
  }
  void MakeStreamer(const uint8_t* key) {
    AsyncStreamer::Parameters p;
    p.asyncControl = control_.get();
    if (key) {
      std::memcpy(p.key, key, 32);
      p.keyLength = 32;
    }
    streamer_ = RefPtr<AsyncStreamerImpl>(new AsyncStreamerImpl(p));
  }
  RefPtr<DownloadReceiver> Make(FileSpan item, FileSpan entry, const Key& archive = Key(), ReceiverParams rp = {}) {
    rp.inner = store_.Get();
    rp.key = kKey;
    rp.archiveKey = archive;
    rp.itemSpan = item;
    rp.entrySpan = entry;
    rp.synchronous = GetParam();
    rp.contentCallback = callback_ ? &callback_ : nullptr;
    RefPtr<DownloadReceiver> r(new DownloadReceiver(streamer_.Get(), rp));
    qhl::DownloadRequest request;
    request.offset = entry.offset + item.offset;
    request.size = item.size;
    r->Init(kId, request);
    qhl::DownloadResource resource;
    resource.id = kId;
    resource.offset = request.offset;
    resource.size = item.size;
    resource.totalSize = entry.size ? entry.size : item.size;
    EXPECT_TRUE(r->Begin(kId, resource));
    return r;
  }
  // Feeds `bytes` in pieces of `piece` from the CDN-file offset `at`; false
  // at the first refused piece.
  static bool Feed(DownloadReceiver& r, const std::string& bytes, uint64_t at, size_t piece) {
    for (size_t done = 0; done < bytes.size(); done += piece) {
      qhl::DownloadContent c;
      c.data = reinterpret_cast<const uint8_t*>(bytes.data()) + done;
      c.length = static_cast<uint32_t>(std::min(piece, bytes.size() - done));
      c.offset = at + done;
      if (!r.Content(kId, c)) return false;
    }
    return true;
  }

  static constexpr uint64_t kId = 7;
  std::shared_ptr<AsyncControl> control_ = AsyncControl::Create();
  RefPtr<RecordingStore> store_;
  RefPtr<AsyncStreamerImpl> streamer_;
  StreamContentCallback callback_;
};

TEST_P(DownloadReceiverTest, BuffersFillHalvesAndPiecesLargerThanAHalfAreSplit) {
  const std::string bytes = test::SeededBytes(200000, 1);
  const std::vector<Write> expected = {{QA_ALLOC_KEY | QA_WRITE_DATA, {0, 65536}},
                                       {QA_WRITE_DATA, {65536, 65536}},
                                       {QA_WRITE_DATA, {131072, 65536}},
                                       {QA_WRITE_DATA, {196608, 3392}}};
  for (size_t piece : {size_t{16384}, size_t{1000}, size_t{70000}, size_t{200000}}) {
    SCOPED_TRACE(piece);
    SetUp();
    RefPtr<DownloadReceiver> r = Make({0, 200000}, {0, 200000});
    ASSERT_TRUE(Feed(*r, bytes, 0, piece));
    r->End(kId, qhl::DOWNLOAD_OK);
    EXPECT_EQ(r->Result().error, E_SUCCESS);
    EXPECT_EQ(store_->writes, expected);
    EXPECT_EQ(store_->Stored(kKey), bytes);
  }
}

TEST_P(DownloadReceiverTest, ARunInsideAnArchiveIsDecryptedAndStoredAtItsKeyOffset) {
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 7 + 3);
  MakeStreamer(key);
  PangolinKey pangolin;
  pangolin.Set(key, 32);
  // The key's 100,000 bytes lie at 5,000 of the archive; the run is 70,000
  // bytes from 20,000 of the key, encrypted at its place in the archive.
  const std::string plain = test::SeededBytes(100000, 2);
  std::string wire = plain.substr(20000, 70000);
  ASSERT_TRUE(pangolin.Decrypt(reinterpret_cast<uint8_t*>(wire.data()), kArchive, 25000, wire.size()));
  RefPtr<DownloadReceiver> r = Make({20000, 70000}, {5000, 100000}, kArchive);
  ASSERT_TRUE(Feed(*r, wire, 25000, 30000));
  r->End(kId, qhl::DOWNLOAD_OK);
  ASSERT_EQ(r->Result().error, E_SUCCESS);
  // A key not yet held is made by the first write that finds it missing.
  EXPECT_EQ(store_->writes, (std::vector<Write>{{QA_WRITE_DATA, {20000, 65536}},
                                                {QA_ALLOC_KEY | QA_WRITE_DATA, {20000, 65536}},
                                                {QA_WRITE_DATA, {85536, 4464}}}));
  uint8_t back[70000];
  QueryParams q;
  q.kind = QA_READ_DATA;
  q.key = kKey;
  q.span = {20000, 70000};
  q.data = back;
  ASSERT_EQ(store_->Query(q).error, E_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), sizeof back), plain.substr(20000, 70000));
}

TEST_P(DownloadReceiverTest, APieceOutOfPlaceIsRefusedAndNothingIsWrittenAtAWrongOffset) {
  test::LogCapture log;
  const std::string bytes = test::SeededBytes(30000, 3);
  RefPtr<DownloadReceiver> r = Make({0, 30000}, {0, 30000});
  ASSERT_TRUE(Feed(*r, bytes.substr(0, 10000), 0, 10000));
  EXPECT_FALSE(Feed(*r, bytes.substr(20000), 20000, 10000)) << "a gap";
  EXPECT_TRUE(log.Contains("content order violation for key '" + kKey.ToHexString() + "': offset 20000"));
  EXPECT_FALSE(Feed(*r, bytes.substr(10000, 10000), 10000, 10000)) << "refused from then on";
  r->End(kId, qhl::DOWNLOAD_ERR_REJECTED);
  EXPECT_NE(r->Result().error, E_SUCCESS);
  // Only what arrived in order may have been stored, and at its own place.
  for (const Write& w : store_->writes) EXPECT_LE(w.span.offset + w.span.size, 10000u);
}

TEST_P(DownloadReceiverTest, AFailedLocalWriteRefusesALaterPieceAndIsTheResult) {
  store_->memory()->SetInjectedError(QA_WRITE_DATA, E_DISK_FULL, true, 0);
  // Slots are handed on without waiting for their writes, so the failure is
  // found by some later slot, and at the latest once the ring comes round.
  const uint64_t slots = 3 * DownloadRing::kSlots;
  const std::string bytes = test::SeededBytes(65536, 4);
  RefPtr<DownloadReceiver> r = Make({0, slots * 65536}, {0, slots * 65536});
  bool refused = false;
  for (uint64_t slot = 0; slot < slots && !refused; ++slot) refused = !Feed(*r, bytes, slot * 65536, 65536);
  EXPECT_TRUE(refused) << "a later slot finds the first slot's failure";
  r->End(kId, qhl::DOWNLOAD_ERR_REJECTED);
  EXPECT_EQ(r->Result().error, E_DISK_FULL);
  EXPECT_EQ(store_->writes.size(), 1u) << "nothing queued behind the failed write is written";
}

TEST_P(DownloadReceiverTest, ContentCallbackStandsInOnlyForAWholeItemThatFitsAHalf) {
  struct Case {
    uint64_t size;
    bool answer;
    Error result;
    bool offered;
  };
  const Case cases[] = {
      {10000, true, E_SUCCESS, true},
      {10000, false, E_NOT_AVAILABLE, true},
      // A larger item would be stored as its first 64 KiB and called complete.
      {100000, true, E_NOT_AVAILABLE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    SetUp();
    const std::string bytes = test::SeededBytes(c.size, 5);
    int calls = 0;
    callback_ = [&](const Key& key, const FileSpan& item, const Key&, const FileSpan&, uint8_t* buffer) {
      ++calls;
      EXPECT_EQ(key, kKey);
      EXPECT_EQ(item, (FileSpan{0, c.size}));
      std::memcpy(buffer, bytes.data(), item.size);
      return c.answer;
    };
    RefPtr<DownloadReceiver> r = Make({0, c.size}, {0, c.size});
    r->End(kId, qhl::DOWNLOAD_ERR_NOT_AVAILABLE);
    EXPECT_EQ(r->Result().error, c.result);
    EXPECT_EQ(calls, c.offered ? 1 : 0);
    EXPECT_EQ(store_->Stored(kKey), c.result == E_SUCCESS ? bytes : std::string());
    callback_ = nullptr;
  }
}

TEST_P(DownloadReceiverTest, ADownloadThatEndsWellButShortIsAFailure) {
  const std::string bytes = test::SeededBytes(50000, 6);
  RefPtr<DownloadReceiver> r = Make({0, 50000}, {0, 50000});
  ASSERT_TRUE(Feed(*r, bytes.substr(0, 30000), 0, 10000));
  r->End(kId, qhl::DOWNLOAD_OK);
  EXPECT_EQ(r->Result().error, E_NOT_AVAILABLE);
}

TEST_P(DownloadReceiverTest, ACancelledDownloadWritesNothingMore) {
  const std::string bytes = test::SeededBytes(50000, 7);
  RefPtr<DownloadReceiver> r = Make({0, 50000}, {0, 50000});
  ASSERT_TRUE(Feed(*r, bytes.substr(0, 30000), 0, 10000));
  r->End(kId, qhl::DOWNLOAD_CANCELED);
  EXPECT_EQ(r->Result().error, E_CANCEL);
  EXPECT_TRUE(store_->writes.empty());
}

using SynchronousDownloadReceiverTest = DownloadReceiverTest;

TEST_P(SynchronousDownloadReceiverTest, EachSlotIsStoredBeforeTheNextIsFilled) {
  const std::string bytes = test::SeededBytes(65537, 8);
  RefPtr<DownloadReceiver> r = Make({0, 65537}, {0, 65537});
  ASSERT_TRUE(Feed(*r, bytes, 0, 65537));
  // Stored on this thread, before the end: nothing waits for a dispatcher.
  EXPECT_EQ(store_->writes, (std::vector<Write>{{QA_ALLOC_KEY | QA_WRITE_DATA, {0, 65536}}}));
  r->End(kId, qhl::DOWNLOAD_OK);
  EXPECT_EQ(r->Result().error, E_SUCCESS);
  EXPECT_EQ(store_->Stored(kKey), bytes);
}

TEST_P(SynchronousDownloadReceiverTest, EachStoredSlotIsCopiedToTheCallersBufferWithinItsSpan) {
  struct Case {
    const char* name;
    FileSpan target;
    uint32_t failingWrite;  // 1-based; 0: none
    uint64_t copied;        // bytes of the target span that arrive, from its start
    bool filled;
  };
  const Case cases[] = {
      {"the whole item", {0, 200000}, 0, 200000, true},
      {"inside the item, across slots", {70000, 100000}, 0, 100000, true},
      {"to the end, cut to the key", {150000, kSpanToEnd}, 0, 50000, true},
      // The failed slot and those behind it are not copied: the caller gets
      // only what storage holds.
      {"the second write fails", {0, 200000}, 2, 65536, false},
  };
  const std::string bytes = test::SeededBytes(200000, 9);
  // Small pieces pass through the slot; pieces of a slot or more are stored
  // and copied straight from the piece.
  for (size_t piece : {size_t{30000}, size_t{200000}})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      SetUp();
      if (c.failingWrite) store_->memory()->SetInjectedError(QA_WRITE_DATA, E_DISK_FULL, true, c.failingWrite - 1);
      const uint64_t length = std::min<uint64_t>(c.target.size, bytes.size() - c.target.offset);
      std::string buffer(length + 2, '#');  // one guard byte on each side
      ReceiverParams rp;
      rp.target = reinterpret_cast<uint8_t*>(buffer.data()) + 1;
      rp.targetSpan = c.target;
      RefPtr<DownloadReceiver> r = Make({0, 200000}, {0, 200000}, Key(), rp);
      Feed(*r, bytes, 0, piece);
      r->End(kId, c.failingWrite ? qhl::DOWNLOAD_ERR_REJECTED : qhl::DOWNLOAD_OK);
      EXPECT_EQ(r->Result().error, c.failingWrite ? E_DISK_FULL : E_SUCCESS);
      EXPECT_EQ(r->FilledTarget(), c.filled);
      const std::string expected = bytes.substr(c.target.offset, c.copied) + std::string(length - c.copied, '#');
      EXPECT_TRUE(buffer == "#" + expected + "#");
      if (!c.failingWrite) {
        EXPECT_EQ(store_->Stored(kKey), bytes) << "every slot is still stored";
      }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, DownloadReceiverTest, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
  return info.param ? "Synchronous" : "Residency";
});
INSTANTIATE_TEST_SUITE_P(Modes, SynchronousDownloadReceiverTest, testing::Values(true),
                         [](const testing::TestParamInfo<bool>&) { return std::string("Synchronous"); });

}  // namespace
}  // namespace kavo::detail
