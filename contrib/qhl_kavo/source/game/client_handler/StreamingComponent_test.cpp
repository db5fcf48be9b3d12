/*
 * Checks the local stores, the synchronous streaming handler, the component creation that chooses
 * between them, and the helpers that hash content. The streaming fixture places a container on
 * disk in front of a memory source holding one 100-byte object. Its tests read through the
 * streaming handler and then inspect or change one side, which shows where the bytes came from.
 * The component test wires the same two handlers into storage and archive components and repeats
 * such reads through the handlers it gets back.
 */
#include "kavo/client_handler/StreamingComponent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "game/download/testsupport/LentDownloader.h"
#include "game/encoding/testsupport/KvbeBuilder.h"
#include "kavo/MD5Util.h"
#include "kavo/client_handler/ArchiveComponent.h"
#include "kavo/client_handler/DownloadComponent.h"
#include "kavo/client_handler/HandlerFactory.h"
#include "kavo/client_handler/MemoryHandler.h"
#include "kavo/client_handler/StorageComponent.h"
#include "kavo/client_handler/StreamingHandler.h"
#include "kavo/container/ContainerHandler.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TempDir.h"

namespace kavo {
namespace {

using Corvanta::Lock::RefPtr;

// The 16 bytes count up from tag * 31 modulo 256, so tag 7 gives 217 to 232 and tag 8 gives 248 to
// 255, then 0 to 7. As 31 is odd, different tags give different first bytes and their keys cannot
// collide.
Key KeyOf(uint8_t tag) {
  uint8_t b[16];
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(tag * 31 + i);
  return Key(b, 16);
}

// Neighbouring bytes differ by 7, so data read from a slightly wrong offset does not match. With
// seed 9 the bytes run 9, 16, 23, and the one at offset 10 is 79.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// out may be null for queries that move no bytes, such as the size questions below, which pass an
// empty span with it.
QueryResult Read(IQueryHandler* h, const Key& key, FileSpan span, void* out, uint32_t flags = 0,
                 uint32_t kind = QA_READ_DATA) {
  QueryParams q;
  q.kind = kind;
  q.key = key;
  q.span = span;
  q.data = out;
  q.flags = flags;
  return h->Query(q);
}

// Trailing slashes and backslashes are dropped before the subdirectory is added. An empty base
// becomes the current folder, and a base that is a single slash keeps it, hence the double slash
// in the last case.
TEST(StorageComponentTest, SubdirectoryPaths) {
  const struct {
    const char* base;
    const char* expected;
  } cases[] = {{"base", "base/data"}, {"base///", "base/data"}, {"a\\\\", "a/data"}, {"", "./data"}, {"/", "//data"}};
  for (const auto& c : cases) EXPECT_EQ(MakeSubdirectoryPath(c.base, "/data"), c.expected) << c.base;
}

TEST(StorageComponentTest, MakesTheLocalStoresUnderTheBasePath) {
  test::TempDir dir;
  {
    test::LogCapture log;
    StorageComponent empty;
    EXPECT_EQ(CreateStorageComponent(empty, {}), E_INVALID_ARGUMENT);
    EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "StorageComponent", "no storage directory specified"));
  }
  StorageComponent::Parameters params;
  params.basePath = dir.path() + "/";
  StorageComponent shared;
  ASSERT_EQ(CreateStorageComponent(shared, params), E_SUCCESS);
  EXPECT_NE(dynamic_cast<ContainerHandler*>(shared.dataHandler.Get()), nullptr);
  EXPECT_EQ(shared.patchHandler.Get(), shared.dataHandler.Get()) << "no patch storage asked for";
  ASSERT_TRUE(shared.configHandler);
  struct stat st;
  // The test made neither folder itself, so finding both shows that creating the component made
  // them.
  EXPECT_EQ(::stat((dir / "data").c_str(), &st), 0);
  EXPECT_EQ(::stat((dir / "config").c_str(), &st), 0);

  // Stores work: a content object in the container, a configuration file in the folder.
  const auto bytes = Pattern(300, 1);
  QueryParams put;
  // Key allocation and writing go in one query: maxSize gives the room for the object and span the
  // part written, here all 300 bytes.
  put.kind = QA_ALLOC_KEY | QA_WRITE_DATA;
  put.key = KeyOf(1);
  put.maxSize = bytes.size();
  put.span = {0, bytes.size()};
  // The data pointer of a query is not const because reads fill it. A write takes its input from
  // there, so the constness has to be cast away.
  put.data = const_cast<uint8_t*>(bytes.data());
  ASSERT_EQ(shared.dataHandler->Query(put).error, E_SUCCESS);
  ASSERT_EQ(shared.configHandler->Query(put).error, E_SUCCESS);
  // The cast gives both list elements the same type; without it the type of the braced list could
  // not be deduced.
  for (IQueryHandler* h : {static_cast<IQueryHandler*>(shared.dataHandler.Get()), shared.configHandler.Get()}) {
    std::vector<uint8_t> back(300);
    ASSERT_EQ(Read(h, KeyOf(1), kWholeKeySpan, back.data()).error, E_SUCCESS);
    EXPECT_EQ(back, bytes);
  }

  // Only missing handlers are made; patch storage is its own handler.
  IResidentHandler* before = shared.dataHandler.Get();
  // The first call put the data handler into this slot, and filled slots are kept. Unless it is
  // emptied, asking for patch storage would change nothing.
  shared.patchHandler.Reset();
  params.patchStorage = true;
  ASSERT_EQ(CreateStorageComponent(shared, params), E_SUCCESS);
  EXPECT_EQ(shared.dataHandler.Get(), before);
  EXPECT_NE(shared.patchHandler.Get(), before);

  // A "data" that is no folder cannot hold the container.
  test::TempDir broken;
  // A plain file takes the name the data folder needs, so the container cannot be set up there.
  broken.WriteFile("data", "not a folder");
  params.basePath = broken.path();
  StorageComponent failed;
  test::LogCapture log;
  EXPECT_EQ(CreateStorageComponent(failed, params), E_STORAGE_INIT);
  EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "StorageComponent", "failed to create data storage for base path"));

  StorageComponent memory;
  ASSERT_EQ(CreateMemoryStorageComponent(memory), E_SUCCESS);
  EXPECT_NE(dynamic_cast<MemoryHandler*>(memory.dataHandler.Get()), nullptr);
  // In memory, patch storage is separate without being asked for, unlike the store on disk above.
  EXPECT_NE(memory.patchHandler.Get(), memory.dataHandler.Get());
  EXPECT_NE(dynamic_cast<MemoryHandler*>(memory.configHandler.Get()), nullptr);
}

// Puts a streaming handler between an empty container and a source that already holds the object
// under KeyOf(7). Each test gets its own pair and can freely remove, replace or add objects on
// either side.
class StreamingHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.MakeDir("data");
    ContainerHandlerParams p;
    p.path = dir_ / "data";
    Error e = E_SUCCESS;
    local_ = RefPtr<ContainerHandler>::Adopt(CreateContainerHandler(p, &e));
    ASSERT_TRUE(local_);
    source_ = RefPtr<MemoryHandler>::Adopt(CreateMemoryHandler({}));
    object_ = Pattern(100, 9);
    ASSERT_TRUE(source_->Put(KeyOf(7), object_.data(), uint32_t(object_.size())));
    StreamingHandler::Parameters sp{source_.Get(), local_.Get()};
    streaming_ = RefPtr<StreamingHandler>::Adopt(CreateStreamingHandler(sp, nullptr));
    ASSERT_TRUE(streaming_);
  }
  // Asks the container directly with a size question, so the check itself cannot bring the object
  // in from the source.
  bool Local(const Key& key) {
    return Read(local_.Get(), key, {0, 0}, nullptr, 0, QA_READ_MAXSIZE).error == E_SUCCESS;
  }

  // Members are destroyed in reverse order: the streaming handler goes before the two handlers it
  // was built on, and the folder goes last, after the container that works in it.
  test::TempDir dir_;
  RefPtr<ContainerHandler> local_;
  RefPtr<MemoryHandler> source_;
  RefPtr<StreamingHandler> streaming_;
  std::vector<uint8_t> object_;
};

TEST_F(StreamingHandlerTest, AMissIsFetchedWholeOnceAndKeptLocally) {
  uint8_t part[5] = {};
  // The object exists at the source but not locally, and the flag forbids fetching it. The error
  // differs from the next query's, which also ignores residency and is told that the key is not
  // found.
  EXPECT_EQ(Read(streaming_.Get(), KeyOf(7), {10, 5}, part, QF_LOCAL_ONLY).error, E_NOT_AVAILABLE);
  EXPECT_EQ(Read(streaming_.Get(), KeyOf(7), {0, 0}, nullptr, QF_LOCAL_ONLY | QF_IGNORE_RESIDENCY).error, E_NOT_FOUND)
      << "the source is never asked";
  // Without the local-only flag the size question gets its answer from the source, as the
  // container is still empty.
  const QueryResult size = Read(streaming_.Get(), KeyOf(7), {0, 0}, nullptr, 0, QA_READ_MAXSIZE);
  EXPECT_EQ(size.error, E_SUCCESS);
  EXPECT_EQ(size.size, 100u);
  EXPECT_FALSE(Local(KeyOf(7))) << "a size question stores nothing";

  // Five bytes are asked for and counted in bytes, while size still reports the whole object's
  // 100.
  const QueryResult r = Read(streaming_.Get(), KeyOf(7), {10, 5}, part);
  ASSERT_EQ(r.error, E_SUCCESS);
  EXPECT_EQ(r.bytes, 5u);
  EXPECT_EQ(r.size, 100u);
  EXPECT_EQ(std::memcmp(part, object_.data() + 10, 5), 0);
  // Gone from the source: later reads come from the local copy.
  ASSERT_TRUE(source_->Remove(KeyOf(7)));
  std::vector<uint8_t> whole(100);
  // The read before asked for five bytes alone. That all 100 are now available with the source
  // emptied proves that the miss stored the complete object.
  ASSERT_EQ(Read(streaming_.Get(), KeyOf(7), kWholeKeySpan, whole.data()).error, E_SUCCESS);
  EXPECT_EQ(whole, object_);
  ResidencyInfo info;
  ASSERT_EQ(streaming_->GetResidency(KeyOf(7), &info), E_SUCCESS);
  EXPECT_EQ(info.state, KEY_STATE_FULLY_RESIDENT);
  EXPECT_EQ(Read(streaming_.Get(), KeyOf(8), {0, 4}, part).error, E_NOT_FOUND) << "missing everywhere";
}

// The stale copy has the same key and length as the source's object but another seed, 200 instead
// of 9, so the two differ at each position and the bytes tell which side answered.
TEST_F(StreamingHandlerTest, SourceFirstReplacesTheLocalCopy) {
  const auto stale = Pattern(100, 200);
  QueryParams put;
  put.kind = QA_ALLOC_KEY | QA_WRITE_DATA;
  put.key = KeyOf(7);
  put.maxSize = 100;
  put.span = {0, 100};
  put.data = const_cast<uint8_t*>(stale.data());
  ASSERT_EQ(local_->Query(put).error, E_SUCCESS);
  std::vector<uint8_t> got(100);
  ASSERT_EQ(Read(streaming_.Get(), KeyOf(7), kWholeKeySpan, got.data()).error, E_SUCCESS);
  EXPECT_EQ(got, stale) << "local first";
  ASSERT_EQ(Read(streaming_.Get(), KeyOf(7), kWholeKeySpan, got.data(), QF_SOURCE_FIRST).error, E_SUCCESS);
  EXPECT_EQ(got, object_);
  // This read goes past the streaming handler to the container, to show that the source's bytes
  // were stored and not just returned.
  ASSERT_EQ(Read(local_.Get(), KeyOf(7), kWholeKeySpan, got.data()).error, E_SUCCESS);
  EXPECT_EQ(got, object_) << "stored over the old copy";
  Error e = E_SUCCESS;
  // A streaming handler needs a local store to keep what it fetches; without one, creation returns
  // null and sets the error.
  EXPECT_EQ(CreateStreamingHandler({source_.Get(), nullptr}, &e), nullptr);
  EXPECT_EQ(e, E_INVALID_ARGUMENT);
}

TEST_F(StreamingHandlerTest, ComponentsChooseTheirHandlers) {
  StorageComponent storage;
  storage.dataHandler = local_;
  storage.patchHandler = local_;
  storage.configHandler = RefPtr<IQueryHandler>::Adopt(CreateMemoryHandler({}));
  ArchiveComponent archive;
  // The patch archive handler is left empty on purpose. The synchronous case at the end relies on
  // it to get no patch handler.
  archive.dataArchiveHandler = source_;
  DownloadComponent download;
  auto config = RefPtr<MemoryHandler>::Adopt(CreateMemoryHandler({}));
  const auto text = Pattern(40, 3);
  Key named;  // configuration files are named by their MD5
  ComputeMD5Key(named, text.data(), text.size());
  ASSERT_TRUE(config->Put(named, text.data(), 40));
  download.configHandler = config;

  {
    test::LogCapture log;
    StreamingComponent c;
    EXPECT_EQ(CreateStreamingComponent(c, {}), E_INVALID_ARGUMENT);
    EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "StreamingComponent", "invalid params in CreateStreamingComponent()"));
  }
  StreamingComponent::Parameters params;
  params.archive = &archive;
  params.storage = &storage;
  params.download = &download;
  {
    params.local = true;
    StreamingComponent c;
    ASSERT_EQ(CreateStreamingComponent(c, params), E_SUCCESS);
    // Local mode hands out the storage handlers themselves, so the pointers are equal and no
    // source is involved.
    EXPECT_EQ(c.dataHandler.Get(), static_cast<IQueryHandler*>(local_.Get()));
    EXPECT_EQ(c.configHandler.Get(), storage.configHandler.Get());
    params.local = false;
  }
  {
    params.async = true;
    StreamingComponent c;
    {
      test::LogCapture log;
      EXPECT_EQ(CreateStreamingComponent(c, params), E_INVALID_ARGUMENT) << "no downloader";
      EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "StreamingComponent",
                          "failed to create async streamer: E_INVALID_ARGUMENT"));
    }
    test::LentDownloader lent;
    download.downloader = lent.Get();
    ASSERT_EQ(CreateStreamingComponent(c, params), E_SUCCESS);
    ASSERT_TRUE(c.asyncControl && c.asyncStreamer);
    ASSERT_TRUE(c.dataHandler);
    EXPECT_EQ(dynamic_cast<StreamingHandler*>(c.dataHandler.Get()), nullptr) << "the streamer's, not the synchronous one";
    EXPECT_EQ(c.patchHandler.Get() != nullptr, storage.patchHandler.Get() != nullptr);
    // Resident content is answered from the store without the CDN.
    std::vector<uint8_t> got(100);
    QueryParams put;
    put.kind = QA_ALLOC_KEY | QA_WRITE_DATA;
    put.key = KeyOf(99);
    put.maxSize = 100;
    put.span = {0, 100};
    put.data = object_.data();
    ASSERT_EQ(local_->Query(put).error, E_SUCCESS);
    ASSERT_EQ(Read(c.dataHandler.Get(), KeyOf(99), kWholeKeySpan, got.data()).error, E_SUCCESS);
    EXPECT_EQ(got, object_);
    IQueryHandler* made = c.dataHandler.Get();
    ASSERT_EQ(CreateStreamingComponent(c, params), E_SUCCESS);
    EXPECT_EQ(c.dataHandler.Get(), made) << "only what is missing is made";
    download.downloader.reset();
    params.async = false;
  }
  // A new component is needed because filled slots are kept, and handlers chosen in another mode
  // would survive the call.
  StreamingComponent c;
  ASSERT_EQ(CreateStreamingComponent(c, params), E_SUCCESS);
  ASSERT_NE(dynamic_cast<StreamingHandler*>(c.dataHandler.Get()), nullptr);
  EXPECT_FALSE(c.patchHandler) << "no patch archives: no patch streaming";
  std::vector<uint8_t> got(100);
  // KeyOf(7) is at the source alone until now, so this read has to fetch it. The Local check below
  // then finds the copy it left in the container.
  ASSERT_EQ(Read(c.dataHandler.Get(), KeyOf(7), kWholeKeySpan, got.data()).error, E_SUCCESS);
  EXPECT_EQ(got, object_);
  EXPECT_TRUE(Local(KeyOf(7)));
  // The buffer is cut to the 40 bytes of the configuration text, so that the comparison covers
  // exactly what is read.
  got.assign(40, 0);
  // The storage side's configuration handler is an empty memory handler, so the text can come from
  // the download side alone.
  ASSERT_EQ(Read(c.configHandler.Get(), named, kWholeKeySpan, got.data()).error, E_SUCCESS);
  EXPECT_EQ(got, text) << "configuration files come from the download side";
}

TEST(HandlerFactoryTest, KeysOfContentAndOfEncodedObjects) {
  const std::string plain = testing::CompressibleBytes(20000, 4);
  uint8_t digest[16];
  ComputeMD5(digest, plain.data(), plain.size());
  const Key md5(digest, 16);
  const auto* bytes = reinterpret_cast<const uint8_t*>(plain.data());
  EXPECT_TRUE(ValidateMD5Key(md5, bytes, plain.size()));
  EXPECT_FALSE(ValidateMD5Key(md5, bytes, plain.size() - 1));
  // The first nine digest bytes are correct, so it is the key's length that makes validation fail.
  EXPECT_FALSE(ValidateMD5Key(Key(digest, 9), bytes, plain.size())) << "only whole 16-byte keys";

  std::vector<testing::Block> blocks;
  // The 20000 bytes are cut at 0, 6000, 12000 and 18000, the last piece being 2000 long. The
  // remainder by 12000 is zero for the first and third piece, which go through BlockN, and not for
  // the others, which go through BlockZ, so decoding has to handle both kinds in one object.
  for (size_t at = 0; at < plain.size(); at += 6000) {
    const std::string part = plain.substr(at, 6000);
    blocks.push_back({at % 12000 ? testing::BlockZ(part) : testing::BlockN(part), uint32_t(part.size())});
  }
  const std::string encoded = testing::ObjectWithTable(blocks);
  auto store = RefPtr<MemoryHandler>::Adopt(CreateMemoryHandler({}));
  const Key eKey = testing::EKeyOf(encoded);
  ASSERT_TRUE(store->Put(eKey, encoded.data(), uint32_t(encoded.size())));
  Key cKey;
  uint64_t size = 0;
  // The call gets the encoded key and encoded size and gives back the content key and decoded
  // size. Both must match values taken from plain: its MD5 and 20000 bytes.
  ASSERT_EQ(DecodeAndHashKey(eKey, encoded.size(), cKey, size, store.Get(), 0), E_SUCCESS);
  EXPECT_EQ(cKey, md5);
  EXPECT_EQ(size, plain.size());
  // Nothing is stored under this key, and the store's not-found error reaches the caller
  // unchanged.
  EXPECT_EQ(DecodeAndHashKey(KeyOf(99), 100, cKey, size, store.Get(), 0), E_NOT_FOUND);
}

}  // namespace
}  // namespace kavo
