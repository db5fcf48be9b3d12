// The async streamer over nginx serving a generated product whose objects
// are encrypted whole, filling a real container as content is read.

#include "kavo/async/AsyncStreamer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "kavo/async/AsyncControl.h"
#include "kavo/async/AsyncToken.h"
#include "kavo/async/AsyncTokenTable.h"
#include "kavo/async/CompletionHandler.h"
#include "kavo/container/ContainerHandler.h"
#include "kavo/encoding/PangolinKey.h"
#include "kavo/game/download/testsupport/LentDownloader.h"
#include "kavo/static_archive/StaticArchiveIndex.h"
#include "kavo/static_archive/StaticArchiveIndexGroup.h"
#include "kavo/testsupport/FileBytes.h"
#include "kavo/testsupport/SeededBytes.h"
#include "kavo/testsupport/ServedFolder.h"
#include "kavo/testsupport/TempDir.h"
#include "peers/cdn/NginxServer.h"
#include "peers/cdn/product/ProductGenerator.h"

namespace kavo {
namespace {

using Corvanta::Lock::RefPtr;

// Encrypts the generated product and is handed to the streamer as well; its 32 bytes must match
// the keyLength set in SetUp.
const std::string kObjectKey(32, '\x5a');

class AsyncStreamerE2E : public testing::Test {
 protected:
  // The order matters: the cipher key is set before anything is decrypted, the product exists
  // before its indices are read, and group, server and container are ready before the streamer
  // that joins them.
  void SetUp() override {
    peers::cdn::ProductOptions o;
    o.patches = false;
    o.loosePaths = {"loose.bin"};
    o.objectKey = kObjectKey;
    // Unsealed depends on this, so it comes before the expected bytes and indices are read.
    pangolin_.Set(reinterpret_cast<const uint8_t*>(kObjectKey.data()), 32);
    peers::cdn::ProductGenerator generator(cdn_.path(), o);
    built_ = generator.Build({{"big.bin", test::SeededBytes(3 << 20, 1), {"Linux"}},
                              {"small.txt", "a small file", {"Linux"}},
                              {"loose.bin", test::SeededBytes(300000, 2), {"Linux"}}});
    // The CDN's bytes as the streamer must store them: decrypted.
    for (const char* name : {"big.bin", "loose.bin"}) {
      const peers::cdn::BuiltFile& f = built_.files.at(name);
      // A loose file is an object of its own under its eKey; an archived one is a slice of its
      // archive. The object's key is also needed to decrypt it.
      const Key& file = f.loose ? f.eKey : f.archive;
      std::string bytes = Unsealed(generator.ObjectPath("data", file), file);
      // Decryption covers the whole object, so the slice is cut afterwards: from 0 for a loose
      // file, from its offset in the archive otherwise.
      expected_[name] = bytes.substr(f.loose ? 0 : f.offset, f.eSize);
    }
    std::vector<RefPtr<StaticArchiveIndex>> indices;
    for (const Key& a : built_.archives) {
      indices.emplace_back(new StaticArchiveIndex);
      // Index files are encrypted too, under the key of the archive they describe. `bytes` dies
      // with each round, so the index has to keep its own copy.
      const std::string bytes = Unsealed(generator.ObjectPath("data", a, ".index"), a);
      ASSERT_EQ(indices.back()->LoadFromCopy(bytes.data(), bytes.size(), a), E_SUCCESS);
    }
    // archives and indices are parallel arrays: entry i of one must describe entry i of the other,
    // which the loop above ensures by appending in order.
    ASSERT_EQ(StaticArchiveIndexGroup::Create(group_, "", GroupKey(generator), built_.archives.data(),
                                              static_cast<uint32_t>(built_.archives.size()), indices.data()),
              E_SUCCESS);

    server_ = test::Serve(cdn_.path());
    ASSERT_TRUE(server_);
    lent_.Get()->GetServerSet("default")->Add(DownloadUtil::MakeServerInfo((server_->BaseUrl() + "/").c_str()));

    ContainerHandlerParams cp;
    cp.path = local_.path();
    Error e = E_SUCCESS;
    local_store_ = RefPtr<ContainerHandler>::Adopt(CreateContainerHandler(cp, &e));
    ASSERT_TRUE(local_store_) << GetErrorName(e);

    AsyncStreamer::Parameters p;
    p.asyncControl = control_.get();
    p.dataGroupIndex = group_.Get();
    std::memcpy(p.key, kObjectKey.data(), 32);
    p.keyLength = 32;
    p.downloader = lent_.Get();
    p.cdnPath = o.cdnPath + "/";
    ASSERT_EQ(AsyncStreamer::Create(streamer_, p), E_SUCCESS);
    ASSERT_EQ(streamer_->CreateStreamingHandler(handler_, "data", local_store_.Get()), E_SUCCESS);
  }
  // The handler is released first, then the control shuts down while streamer, container and
  // server are still alive.
  void TearDown() override {
    handler_.Reset();
    control_->Shutdown(true);
  }

  // Decrypts in place from position 0, so it takes a complete object, not a part of one.
  std::string Unsealed(const std::string& path, const Key& key) const {
    std::string bytes = test::ReadFile(path);
    EXPECT_TRUE(pangolin_.Decrypt(reinterpret_cast<uint8_t*>(bytes.data()), key, 0, bytes.size())) << path;
    return bytes;
  }
  Key GroupKey(const peers::cdn::ProductGenerator& generator) const {
    std::istringstream config(Unsealed(generator.ObjectPath("config", built_.cdnKey), built_.cdnKey));
    for (std::string line; std::getline(config, line);) {
      // rfind with position 0 tests for a prefix. "archive-group = " is 16 characters long, so
      // substr(16) starts at the hex digits.
      if (line.rfind("archive-group = ", 0) == 0) return Key::FromHex(line.substr(16).c_str());
    }
    ADD_FAILURE() << "no archive group in the CDN configuration";
    return Key();
  }
  QueryResult Read(const char* name, FileSpan span, std::string* out, uint32_t flags = 0, AsyncToken* token = nullptr,
                   IQueryHandler* via = nullptr) {
    // Zeroed to the span's size before the query, so bytes that were never delivered cannot match
    // by being left over from an earlier read.
    out->assign(span.size, '\0');
    QueryParams q;
    q.kind = QA_READ_DATA;
    q.key = built_.files.at(name).eKey;
    q.span = span;
    q.data = out->data();
    q.flags = flags;
    q.token = token;
    return (via ? via : handler_.Get())->Query(q);
  }
  static size_t Lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

  // Declared first and so destroyed last: the folders outlast the server and the container that
  // use them.
  test::TempDir cdn_, local_;
  PangolinKey pangolin_;
  peers::cdn::BuiltProduct built_;
  std::map<std::string, std::string> expected_;
  RefPtr<StaticArchiveIndexGroup> group_;
  std::unique_ptr<peers::NginxServer> server_;
  test::LentDownloader lent_;
  // Declared before the streamer and the handler so that it outlives them; the streamer
  // implementation holds the control as a plain pointer.
  std::shared_ptr<AsyncControl> control_ = AsyncControl::Create();
  RefPtr<ContainerHandler> local_store_;
  RefPtr<AsyncStreamer> streamer_;
  RefPtr<IResidentHandler> handler_;
};

TEST_F(AsyncStreamerE2E, RandomRangesOfALargeArchivedFileReadBackExactlyAndAreFetchedOnce) {
  const std::string& big = expected_.at("big.bin");
  // The test needs an archived file, whose ranges must be shifted by its offset in the archive
  // before they are asked for.
  ASSERT_FALSE(built_.files.at("big.bin").loose);
  std::mt19937_64 random(41);
  std::string got;
  for (int i = 0; i < 40; ++i) {
    // Lies below big.size(), so at least one byte follows it and no read is empty.
    const uint64_t offset = random() % big.size();
    // Between 1 and 300000 bytes, cut at the end of the file: at offset 3145000 of 3145728 at most
    // 728 remain.
    const uint64_t size = std::min<uint64_t>(1 + random() % 300000, big.size() - offset);
    SCOPED_TRACE(testing::Message() << "read " << i << " {" << offset << "," << size << "}");
    const QueryResult r = Read("big.bin", {offset, size}, &got);
    ASSERT_EQ(r.error, E_SUCCESS);
    EXPECT_EQ(r.bytes, size);
    ASSERT_TRUE(got == big.substr(offset, size));
  }
  // The whole file: only the runs not yet held are asked for, at most 16 a
  // pass, and the result is the product's bytes.
  ASSERT_EQ(Read("big.bin", {0, big.size()}, &got).error, E_SUCCESS);
  ASSERT_TRUE(got == big);
  uint32_t count = 0;
  // One slot is enough, since the count is what matters and it has to be 0.
  FileSpan holes[1];
  ASSERT_EQ(local_store_->GetResidentSpans(built_.files.at("big.bin").eKey, {0, big.size()}, false, holes, 1, &count),
            E_SUCCESS);
  EXPECT_EQ(count, 0u);
  // Everything is local now: another read and a local-only read reach no host.
  const size_t before = Lines(server_->WaitForAccessLog(1));
  ASSERT_EQ(Read("big.bin", {12345, 100000}, &got).error, E_SUCCESS);
  ASSERT_EQ(Read("big.bin", {0, big.size()}, &got, QF_LOCAL_ONLY).error, E_SUCCESS);
  EXPECT_EQ(Lines(server_->ReadAccessLog()), before);
}

TEST_F(AsyncStreamerE2E, AResidencyRequestFetchesOnlyTheHolesAndCompletesThroughTheToken) {
  const std::string& loose = expected_.at("loose.bin");
  ASSERT_TRUE(built_.files.at("loose.bin").loose);
  std::string got;
  // Held: {1000,1000} and {3000,1000}; the holes of {0,5000} are three.
  ASSERT_EQ(Read("loose.bin", {1000, 1000}, &got).error, E_SUCCESS);
  ASSERT_EQ(Read("loose.bin", {3000, 1000}, &got).error, E_SUCCESS);
  // One pending operation of the test's own keeps the token (and its
  // statistics) open until the test has looked.
  AsyncToken token;
  const uint64_t id = token.GetId(true);
  AsyncTokenTable* table = AsyncTokenTable::Instance();
  // Registered before the query: the pending count then falls back to 1 and not to 0 when the
  // downloads end, so the token cannot complete early.
  ASSERT_TRUE(table->AddPending(id, 1, false));
  QueryParams q;
  q.kind = QA_READ_DATA;
  q.key = built_.files.at("loose.bin").eKey;
  q.span = {0, 5000};
  q.flags = QF_MAKE_RESIDENT;
  q.token = &token;
  const QueryResult direct = handler_->Query(q);
  ASSERT_EQ(direct.error, E_ASYNC);
  // The holes are {0,1000}, {2000,1000} and {4000,1000}, one download each, which also gives the
  // 3000 bytes in the statistics below.
  EXPECT_EQ(direct.hasRequest, 3);
  EXPECT_NE(direct.requestId, 0u);
  // Waits up to 20 seconds for the count to drop to 1, the operation the test added itself.
  for (int i = 0; i < 2000 && table->PendingCount(id) > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(table->PendingCount(id), 1u) << "every run's receiver ended";
  StreamTokenStats stats;
  ASSERT_EQ(streamer_->GetTokenStats(&stats, token), E_SUCCESS);
  EXPECT_EQ(stats.requestsIssued, 3u);
  EXPECT_EQ(stats.bytesRequested, 3000u);
  EXPECT_EQ(stats.requestsFinished, 3u);
  EXPECT_EQ(stats.bytesReceived, 3000u);
  // Removes the last pending operation, which lets the token complete and its statistics go.
  table->RemovePending(id, 1);
  EXPECT_EQ(control_->Wait(token), E_SUCCESS);
  EXPECT_EQ(streamer_->GetTokenStats(&stats, token), E_NOT_FOUND) << "a completed token's statistics are gone";
  ASSERT_EQ(Read("loose.bin", {0, 5000}, &got, QF_LOCAL_ONLY).error, E_SUCCESS);
  EXPECT_TRUE(got == loose.substr(0, 5000));

  // Through the completion handler the request ends on the dispatcher and
  // the query is answered again from local storage.
  Error e = E_SUCCESS;
  CompletionHandler::Parameters cp;
  cp.inner = handler_.Get();
  cp.asyncControl = control_.get();
  RefPtr<CompletionHandler> top = RefPtr<CompletionHandler>::Adopt(CreateCompletionHandler(cp, &e));
  ASSERT_TRUE(top);
  AsyncToken second;
  // Has to live until the wait on `second` is over, because the query may still fill it after
  // Query has returned.
  std::string buffer(20000, '\0');
  q.span = {100000, 20000};
  q.data = buffer.data();
  q.token = &second;
  const QueryResult r = top->Query(q);
  // Either result is valid: the downloads may still be pending, or the query may already have its
  // answer. The wait below covers both.
  ASSERT_TRUE(r.error == E_ASYNC || r.error == E_SUCCESS) << GetErrorName(r.error);
  EXPECT_EQ(control_->Wait(second), E_SUCCESS);
  ASSERT_EQ(Read("loose.bin", {100000, 20000}, &got, QF_LOCAL_ONLY).error, E_SUCCESS);
  EXPECT_TRUE(got == loose.substr(100000, 20000));
}

TEST_F(AsyncStreamerE2E, LocalOnlyMissesSizeQuestionsAndShutdown) {
  std::string got;
  EXPECT_EQ(Read("loose.bin", {0, 10}, &got, QF_LOCAL_ONLY).error, E_NOT_FOUND);
  // The two flags leave no place to look: local-only rules out the host, and source-first passes
  // over storage. The error therefore differs from the plain local miss above.
  EXPECT_EQ(Read("loose.bin", {0, 10}, &got, QF_LOCAL_ONLY | QF_SOURCE_FIRST).error, E_NOT_AVAILABLE);
  const size_t before = Lines(server_->ReadAccessLog());
  QueryParams q;
  q.kind = QA_READ_MAXSIZE;
  q.key = built_.files.at("big.bin").eKey;
  QueryResult r = handler_->Query(q);
  EXPECT_EQ(r.error, E_SUCCESS);
  EXPECT_EQ(r.size, built_.files.at("big.bin").eSize) << "from the group index, no download";
  // A loose file is in no archive, so the group index cannot give its size and the host must be
  // asked.
  q.key = built_.files.at("loose.bin").eKey;
  r = handler_->Query(q);
  EXPECT_EQ(r.error, E_SUCCESS);
  EXPECT_EQ(r.size, built_.files.at("loose.bin").eSize) << "asked from the host";
  // The baseline was taken before both size questions, so exactly one new line also shows that the
  // archived file's question sent no request.
  EXPECT_EQ(Lines(server_->WaitForAccessLog(before + 1)), before + 1);
  // TearDown shuts the control down again, so a second call has to be harmless.
  control_->Shutdown(true);
  // The server is still running and the range was never stored, so the cancel comes from the
  // shutdown and not from a failed download.
  EXPECT_EQ(Read("loose.bin", {0, 10}, &got).error, E_CANCEL);
}

}  // namespace
}  // namespace kavo
