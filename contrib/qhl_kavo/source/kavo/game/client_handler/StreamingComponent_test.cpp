/*
 * Tests the storage and streaming components together with the handlers and helpers they are built
 * from. The local side is a container in a temporary directory or a memory store, and the remote
 * side is a memory store, at times wrapped in a source that damages, shortens or overstates its
 * answers. Reads through the streaming handler or the fetch helpers are then compared with the
 * stored bytes, and the number of source reads shows how many attempts were made. The last tests
 * cover how keys are checked against whole objects.
 */
#include "kavo/client_handler/StreamingComponent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "kavo/MD5Util.h"
#include "kavo/client_handler/ArchiveComponent.h"
#include "kavo/client_handler/DownloadComponent.h"
#include "kavo/client_handler/HandlerFactory.h"
#include "kavo/client_handler/MemoryHandler.h"
#include "kavo/client_handler/StorageComponent.h"
#include "kavo/client_handler/StreamingHandler.h"
#include "kavo/container/ContainerHandler.h"
#include "kavo/game/download/testsupport/LentDownloader.h"
#include "kavo/game/encoding/testsupport/KvbeBuilder.h"
#include "kavo/game/patch/testsupport/PatchBuilders.h"
#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/QueryRead.h"
#include "kavo/testsupport/TempDir.h"

namespace kavo {
namespace {

using Corvanta::Lock::RefPtr;

// Makes a distinct 16-byte key for each tag: 31 is odd, so the first byte differs for all 256
// tags. KeyOf(1) runs from 31 to 46; larger tags wrap modulo 256. These keys are not the MD5 of
// anything stored under them.
Key KeyOf(uint8_t tag) {
  uint8_t b[16];
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(tag * 31 + i);
  return Key(b, 16);
}

// Bytes step by 7 modulo 256, so Pattern(100, 9) starts 9, 16, 23. Neighbours differ, which makes
// a read from a wrong offset visible.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

using test::Read;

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
    // The base path is checked before anything else, so default parameters fail without creating a
    // store.
    StorageComponent empty;
    EXPECT_EQ(CreateStorageComponent(empty, {}), E_INVALID_ARGUMENT);
    EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "StorageComponent", "no storage directory specified"));
  }
  StorageComponent::Parameters params;
  // The trailing slash has to be dropped on the way to the "data" and "config" folders checked
  // below.
  params.basePath = dir.path() + "/";
  StorageComponent shared;
  ASSERT_EQ(CreateStorageComponent(shared, params), E_SUCCESS);
  EXPECT_NE(dynamic_cast<ContainerHandler*>(shared.dataHandler.Get()), nullptr);
  EXPECT_EQ(shared.patchHandler.Get(), shared.dataHandler.Get()) << "no patch storage asked for";
  ASSERT_TRUE(shared.configHandler);
  struct stat st;
  EXPECT_EQ(::stat((dir / "data").c_str(), &st), 0);
  EXPECT_EQ(::stat((dir / "config").c_str(), &st), 0);

  // Stores work: a content object in the container, a configuration file in the folder.
  const auto bytes = Pattern(300, 1);
  // One query both allocates the key and writes all its bytes. The same query serves both stores,
  // since it names no store itself.
  QueryParams put;
  put.kind = QA_ALLOC_KEY | QA_WRITE_DATA;
  put.key = KeyOf(1);
  put.maxSize = bytes.size();
  put.span = {0, bytes.size()};
  put.data = const_cast<uint8_t*>(bytes.data());
  ASSERT_EQ(shared.dataHandler->Query(put).error, E_SUCCESS);
  ASSERT_EQ(shared.configHandler->Query(put).error, E_SUCCESS);
  // The two slots hold different handler types; the cast gives the list the common base it needs.
  for (IQueryHandler* h : {static_cast<IQueryHandler*>(shared.dataHandler.Get()), shared.configHandler.Get()}) {
    std::vector<uint8_t> back(300);
    ASSERT_EQ(Read(h, KeyOf(1), kWholeKeySpan, back.data()).error, E_SUCCESS);
    EXPECT_EQ(back, bytes);
  }

  // Only missing handlers are made; patch storage is its own handler.
  IResidentHandler* before = shared.dataHandler.Get();
  // The patch slot still shares the data handler, so it has to be emptied before the next call can
  // fill it with a handler of its own.
  shared.patchHandler.Reset();
  params.patchStorage = true;
  ASSERT_EQ(CreateStorageComponent(shared, params), E_SUCCESS);
  EXPECT_EQ(shared.dataHandler.Get(), before);
  EXPECT_NE(shared.patchHandler.Get(), before);

  // A "data" that is no folder cannot hold the container.
  test::TempDir broken;
  // The result of making the folder is ignored, so the failure surfaces only when the container is
  // opened on a plain file.
  broken.WriteFile("data", "not a folder");
  params.basePath = broken.path();
  StorageComponent failed;
  test::LogCapture log;
  EXPECT_EQ(CreateStorageComponent(failed, params), E_STORAGE_INIT);
  EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "StorageComponent", "failed to create data storage for base path"));

  StorageComponent memory;
  ASSERT_EQ(CreateMemoryStorageComponent(memory), E_SUCCESS);
  EXPECT_NE(dynamic_cast<MemoryHandler*>(memory.dataHandler.Get()), nullptr);
  // In memory the patch store is separate even though nobody asked for patch storage.
  EXPECT_NE(memory.patchHandler.Get(), memory.dataHandler.Get());
  EXPECT_NE(dynamic_cast<MemoryHandler*>(memory.configHandler.Get()), nullptr);
}

// A source over a memory store that damages the bytes it answers until the
// query is a re-fetch, the way one bad host among sound ones answers; it
// records the flags of every data read.
class DamagingSource final : public IQueryHandler {
 public:
  // The creator keeps the first reference.
  DamagingSource(IQueryHandler* store, int soundAfter) : IQueryHandler(1), store_(store), soundAfter_(soundAfter) {}
  QueryResult Query(const QueryParams& q) override {
    QueryResult r = store_->Query(q);
    // Size questions and reads without a buffer pass through unchanged and are not recorded.
    if (!(q.kind & QA_READ_DATA) || !q.data) return r;
    reads.push_back(q.flags);
    // The read was recorded just above, so size() is its number counted from one: with soundAfter_
    // at 2, reads 1 and 2 are damaged and read 3 is sound. The change hits the fourth byte, so
    // shorter answers stay as they are.
    if (static_cast<int>(reads.size()) <= soundAfter_ && r.bytes > 3) static_cast<uint8_t*>(q.data)[3] ^= 0x5a;
    return r;
  }
  std::vector<uint32_t> reads;

 private:
  RefPtr<IQueryHandler> store_;
  int soundAfter_;  // reads answered damaged before the sound ones
};

// Puts a streaming handler over an empty container on disk and a memory store that holds one
// object of 100 bytes. Each test starts with the object known to the source only, so whatever
// turns up in the container came through the streaming handler or was written by the test.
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
    // Objects are named by their MD5, as the streaming handler checks.
    ComputeMD5Key(key_, object_.data(), object_.size());
    ASSERT_TRUE(source_->Put(key_, object_.data(), uint32_t(object_.size())));
    StreamingHandler::Parameters sp{source_.Get(), local_.Get()};
    streaming_ = RefPtr<StreamingHandler>::Adopt(CreateStreamingHandler(sp, nullptr));
    ASSERT_TRUE(streaming_);
  }
  // Asks the container for the size alone, past the streaming handler, so the question itself
  // cannot trigger a fetch.
  bool Local(const Key& key) { return Read(local_.Get(), key, {0, 0}, nullptr, 0, QA_READ_MAXSIZE).error == E_SUCCESS; }

  // Members are destroyed in reverse order: the streaming handler goes before the two stores under
  // it, and the directory goes last, after the container that lives in it.
  test::TempDir dir_;
  RefPtr<ContainerHandler> local_;
  RefPtr<MemoryHandler> source_;
  RefPtr<StreamingHandler> streaming_;
  std::vector<uint8_t> object_;
  Key key_;
};

TEST_F(StreamingHandlerTest, AMissIsFetchedWholeOnceAndKeptLocally) {
  uint8_t part[5] = {};
  // The same missing object gives two errors: a local-only read of its bytes says not available,
  // while ignoring residency says not found.
  EXPECT_EQ(Read(streaming_.Get(), key_, {10, 5}, part, QF_LOCAL_ONLY).error, E_NOT_AVAILABLE);
  EXPECT_EQ(Read(streaming_.Get(), key_, {0, 0}, nullptr, QF_LOCAL_ONLY | QF_IGNORE_RESIDENCY).error, E_NOT_FOUND)
      << "the source is never asked";
  const QueryResult size = Read(streaming_.Get(), key_, {0, 0}, nullptr, 0, QA_READ_MAXSIZE);
  EXPECT_EQ(size.error, E_SUCCESS);
  EXPECT_EQ(size.size, 100u);
  EXPECT_FALSE(Local(key_)) << "a size question stores nothing";

  // Only 5 bytes are asked for, but the whole object is fetched and stored; the read of all 100
  // bytes after the source has lost it proves that.
  const QueryResult r = Read(streaming_.Get(), key_, {10, 5}, part);
  ASSERT_EQ(r.error, E_SUCCESS);
  EXPECT_EQ(r.bytes, 5u);
  EXPECT_EQ(r.size, 100u);
  EXPECT_EQ(std::memcmp(part, object_.data() + 10, 5), 0);
  // Gone from the source: later reads come from the local copy.
  ASSERT_TRUE(source_->Remove(key_));
  std::vector<uint8_t> whole(100);
  ASSERT_EQ(Read(streaming_.Get(), key_, kWholeKeySpan, whole.data()).error, E_SUCCESS);
  EXPECT_EQ(whole, object_);
  ResidencyInfo info;
  ASSERT_EQ(streaming_->GetResidency(key_, &info), E_SUCCESS);
  EXPECT_EQ(info.state, KEY_STATE_FULLY_RESIDENT);
  // Neither side holds this key, so the source's miss comes back as the error.
  EXPECT_EQ(Read(streaming_.Get(), KeyOf(8), {0, 4}, part).error, E_NOT_FOUND) << "missing everywhere";
}

TEST_F(StreamingHandlerTest, SourceFirstReplacesTheLocalCopy) {
  // Other bytes of the same length are written under the object's key, straight into the
  // container. They do not match the key's MD5, so this also shows that a local copy is answered
  // as it stands.
  const auto stale = Pattern(100, 200);
  QueryParams put;
  put.kind = QA_ALLOC_KEY | QA_WRITE_DATA;
  put.key = key_;
  put.maxSize = 100;
  put.span = {0, 100};
  put.data = const_cast<uint8_t*>(stale.data());
  ASSERT_EQ(local_->Query(put).error, E_SUCCESS);
  std::vector<uint8_t> got(100);
  ASSERT_EQ(Read(streaming_.Get(), key_, kWholeKeySpan, got.data()).error, E_SUCCESS);
  EXPECT_EQ(got, stale) << "local first";
  // The flag turns the order round: the source is read even though a full local copy exists, and
  // its answer replaces that copy.
  ASSERT_EQ(Read(streaming_.Get(), key_, kWholeKeySpan, got.data(), QF_SOURCE_FIRST).error, E_SUCCESS);
  EXPECT_EQ(got, object_);
  ASSERT_EQ(Read(local_.Get(), key_, kWholeKeySpan, got.data()).error, E_SUCCESS);
  EXPECT_EQ(got, object_) << "stored over the old copy";
  Error e = E_SUCCESS;
  // A streaming handler needs a local store; without one, creation gives null and the reason
  // through the error pointer.
  EXPECT_EQ(CreateStreamingHandler({source_.Get(), nullptr}, &e), nullptr);
  EXPECT_EQ(e, E_INVALID_ARGUMENT);
}

TEST_F(StreamingHandlerTest, ARefusedObjectIsReadAgainAndNeverStored) {
  struct Case {
    int damaged;  // reads answered with damaged bytes
    int32_t error;
    size_t reads;
  };
  // At most three reads are made for one object. Two damaged answers still leave a sound third
  // one, while three use up the attempts and end in E_DATA_ERROR, however many more would follow.
  for (const Case& c : {Case{0, E_SUCCESS, 1}, Case{1, E_SUCCESS, 2}, Case{2, E_SUCCESS, 3}, Case{3, E_DATA_ERROR, 3},
                        Case{100, E_DATA_ERROR, 3}}) {
    SCOPED_TRACE(c.damaged);
    auto local = RefPtr<MemoryHandler>::Adopt(CreateMemoryHandler({}));
    // The raw pointer is kept to look at the recorded reads; held takes over the first reference
    // and keeps the source alive for the whole case.
    auto* source = new DamagingSource(source_.Get(), c.damaged);
    RefPtr<IQueryHandler> held = RefPtr<IQueryHandler>::Adopt(source);
    auto h = RefPtr<StreamingHandler>::Adopt(CreateStreamingHandler({source, local.Get()}, nullptr));
    uint8_t part[5] = {};
    test::LogCapture log;
    EXPECT_EQ(Read(h.Get(), key_, {2, 5}, part).error, c.error);
    ASSERT_EQ(source->reads.size(), c.reads);
    // The first read is an ordinary one; only the repeats carry the re-fetch flag.
    EXPECT_EQ(source->reads[0] & QF_REFETCH, 0u);
    for (size_t i = 1; i < c.reads; ++i) EXPECT_NE(source->reads[i] & QF_REFETCH, 0u) << "another host, please";
    std::vector<uint8_t> kept(100);
    // Looks into the local store directly, since asking the streaming handler would start another
    // round of fetches.
    const QueryResult stored = Read(local.Get(), key_, kWholeKeySpan, kept.data());
    if (c.error != E_SUCCESS) {
      EXPECT_EQ(stored.error, E_NOT_FOUND) << "refused bytes are not kept";
    } else {
      EXPECT_EQ(std::memcmp(part, object_.data() + 2, 5), 0);
      ASSERT_EQ(stored.error, E_SUCCESS);
      EXPECT_EQ(kept, object_);
    }
    // Each refused answer logs one line, so the count follows the damage up to the three attempts:
    // 1 gives 1, 100 gives 3.
    EXPECT_EQ(log.Count("refused object"), std::min(c.damaged, 3));
  }
}

// Runs one set of parameters through local, async and synchronous mode in turn. The mode flags are
// switched between the blocks, so each block has to put back what the next one relies on.
TEST_F(StreamingHandlerTest, ComponentsChooseTheirHandlers) {
  StorageComponent storage;
  storage.dataHandler = local_;
  storage.patchHandler = local_;
  storage.configHandler = RefPtr<IQueryHandler>::Adopt(CreateMemoryHandler({}));
  ArchiveComponent archive;
  // Only the data archive is set; the patch archive stays empty, which decides the patch slot in
  // synchronous mode.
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
    // In local mode the component hands out the very same handler objects, so the pointers are
    // compared and not the contents.
    EXPECT_EQ(c.dataHandler.Get(), static_cast<IQueryHandler*>(local_.Get()));
    EXPECT_EQ(c.configHandler.Get(), storage.configHandler.Get());
    params.local = false;
  }
  {
    params.async = true;
    StreamingComponent c;
    {
      test::LogCapture log;
      // The failed call leaves its async control in c but no streamer. The same component is used
      // again below and completed once a downloader is there.
      EXPECT_EQ(CreateStreamingComponent(c, params), E_INVALID_ARGUMENT) << "no downloader";
      EXPECT_TRUE(
          log.Has(crv::log::LEVEL_ERROR, "StreamingComponent", "failed to create async streamer: E_INVALID_ARGUMENT"));
    }
    test::LentDownloader lent;
    download.downloader = lent.Get();
    ASSERT_EQ(CreateStreamingComponent(c, params), E_SUCCESS);
    ASSERT_TRUE(c.asyncControl && c.asyncStreamer);
    ASSERT_TRUE(c.dataHandler);
    EXPECT_EQ(dynamic_cast<StreamingHandler*>(c.dataHandler.Get()), nullptr)
        << "the streamer's, not the synchronous one";
    // The async patch handler depends on the patch storage, not on a patch archive, so it is made
    // here although the archive has none.
    EXPECT_EQ(c.patchHandler.Get() != nullptr, storage.patchHandler.Get() != nullptr);
    // Resident content is answered from the store without the CDN.
    std::vector<uint8_t> got(100);
    QueryParams put;
    put.kind = QA_ALLOC_KEY | QA_WRITE_DATA;
    // This key is not the MD5 of the bytes and the source does not know it, so only the local
    // store can answer the read.
    put.key = KeyOf(99);
    put.maxSize = 100;
    put.span = {0, 100};
    put.data = object_.data();
    ASSERT_EQ(local_->Query(put).error, E_SUCCESS);
    ASSERT_EQ(Read(c.dataHandler.Get(), KeyOf(99), kWholeKeySpan, got.data()).error, E_SUCCESS);
    EXPECT_EQ(got, object_);
    IQueryHandler* made = c.dataHandler.Get();
    // A repeated call finds the slots filled and leaves them, so the handler pointer stays the
    // same.
    ASSERT_EQ(CreateStreamingComponent(c, params), E_SUCCESS);
    EXPECT_EQ(c.dataHandler.Get(), made) << "only what is missing is made";
    // The lent downloader ends with this block while the download component lives on, so the
    // component has to let go of it here.
    download.downloader.reset();
    params.async = false;
  }
  // A fresh component is needed, because one filled in async mode would keep its handlers.
  StreamingComponent c;
  ASSERT_EQ(CreateStreamingComponent(c, params), E_SUCCESS);
  ASSERT_NE(dynamic_cast<StreamingHandler*>(c.dataHandler.Get()), nullptr);
  EXPECT_FALSE(c.patchHandler) << "no patch archives: no patch streaming";
  std::vector<uint8_t> got(100);
  ASSERT_EQ(Read(c.dataHandler.Get(), key_, kWholeKeySpan, got.data()).error, E_SUCCESS);
  EXPECT_EQ(got, object_);
  // The read went through the storage component's container, which is the fixture's, so the
  // fetched object can be looked up there.
  EXPECT_TRUE(Local(key_));
  got.assign(40, 0);
  ASSERT_EQ(Read(c.configHandler.Get(), named, kWholeKeySpan, got.data()).error, E_SUCCESS);
  EXPECT_EQ(got, text) << "configuration files come from the download side";
}

// Checks that keys accept exactly the bytes they name, for plain content, encoded objects and
// patch manifests, and then derives the content key from an encoded object.
TEST(HandlerFactoryTest, KeysOfContentAndOfEncodedObjects) {
  const std::string plain = testing::CompressibleBytes(20000, 4);
  uint8_t digest[16];
  ComputeMD5(digest, plain.data(), plain.size());
  const Key md5(digest, 16);
  const auto* bytes = reinterpret_cast<const uint8_t*>(plain.data());
  EXPECT_TRUE(ValidateMD5Key(md5, bytes, plain.size()));
  EXPECT_FALSE(ValidateMD5Key(md5, bytes, plain.size() - 1));
  EXPECT_FALSE(ValidateMD5Key(Key(digest, 9), bytes, plain.size())) << "only whole 16-byte keys";

  std::vector<testing::Block> blocks;
  for (size_t at = 0; at < plain.size(); at += 6000) {
    const std::string part = plain.substr(at, 6000);
    // The two block kinds alternate: offsets 0 and 12000 use BlockN, 6000 and 18000 use BlockZ.
    // The last block holds only the 2000 bytes that remain of 20000.
    blocks.push_back({at % 12000 ? testing::BlockZ(part) : testing::BlockN(part), uint32_t(part.size())});
  }
  const std::string encoded = testing::ObjectWithTable(blocks);
  // Whole objects against their keys: content named by its MD5, encoded
  // objects with and without a block table, blocks under a key not known.
  const std::string tableless = testing::Tableless(testing::BlockZ(plain));
  const std::string sealed = testing::ObjectWithTable(
      {{testing::BlockE("k1", "12345678", 'S', std::string(16, 'x'), 0, testing::BlockN(plain.substr(0, 500))), 500},
       {testing::BlockN(plain.substr(500, 700)), 700}});
  // Takes the bytes by value, so the caller's object is untouched. The exclusive or changes one
  // bit, so the result differs from the input whatever the byte was.
  auto flipped = [](std::string bytes, size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    return bytes;
  };
  // Patch manifests are named by the MD5 of their header and block table.
  testing::ManifestLayout layout;
  layout.blocks.emplace_back();
  layout.blocks[0].records = {
      {testing::MakeKey(0x10), 100, {{testing::MakeKey(0x20), 90, testing::MakeKey(0x30), 40}}}};
  const testing::BuiltManifest manifest = testing::BuildManifest(layout);
  // Goes on from the layout used just above, so the second manifest has the same block and record
  // and differs in its extended header.
  layout.extended = true;
  layout.encodingCKey = testing::MakeKey(0x40);
  layout.encodingEKey = testing::MakeKey(0x50);
  layout.encodingSpec = "b:{*=z}";
  const testing::BuiltManifest extended = testing::BuildManifest(layout);
  struct Case {
    const char* name;
    Key key;
    std::string bytes;
    bool valid;
  };
  // Apart from the empty one, the false rows use bytes that pass under their proper key, so the
  // single change in the row, to the bytes or to the key, is what turns the answer.
  const Case cases[] = {
      {"content", md5, plain, true},
      {"content, one byte changed", md5, flipped(plain, 9), false},
      {"encoded", testing::EKeyOf(encoded), encoded, true},
      {"encoded, block byte changed", testing::EKeyOf(encoded), flipped(encoded, encoded.size() - 10), false},
      {"encoded, header byte changed", testing::EKeyOf(encoded), flipped(encoded, 20), false},
      {"encoded, cut short", testing::EKeyOf(encoded), encoded.substr(0, encoded.size() - 1), false},
      {"encoded, a byte too many", testing::EKeyOf(encoded), encoded + "x", false},
      {"encoded, under another key", md5, encoded, false},
      {"encoded, a short key", Key(testing::EKeyOf(encoded).bytes, 9), encoded, false},
      {"tableless", testing::EKeyOf(tableless), tableless, true},
      {"tableless, byte changed", testing::EKeyOf(tableless), flipped(tableless, tableless.size() / 2), false},
      {"encrypted block", testing::EKeyOf(sealed), sealed, true},
      {"encrypted block, byte changed", testing::EKeyOf(sealed), flipped(sealed, sealed.size() - 800), false},
      {"patch manifest", manifest.key, manifest.file, true},
      {"patch manifest, table byte changed", manifest.key, flipped(manifest.file, manifest.headerLength - 5), false},
      {"patch manifest, cut inside its table", manifest.key, manifest.file.substr(0, manifest.headerLength - 1), false},
      {"patch manifest with an extended header", extended.key, extended.file, true},
      {"patch manifest, spec byte changed", extended.key, flipped(extended.file, 10 + 32 + 9), false},
      {"empty", md5, "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ValidateObjectKey(c.key, reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.valid)
        << c.name;

  auto store = RefPtr<MemoryHandler>::Adopt(CreateMemoryHandler({}));
  const Key eKey = testing::EKeyOf(encoded);
  ASSERT_TRUE(store->Put(eKey, encoded.data(), uint32_t(encoded.size())));
  Key cKey;
  uint64_t size = 0;
  // Looks the object up by its encoded key, decodes it and returns the MD5 and length of the plain
  // content, here the 20000 bytes the test began with.
  ASSERT_EQ(DecodeAndHashKey(eKey, encoded.size(), cKey, size, store.Get(), 0), E_SUCCESS);
  EXPECT_EQ(cKey, md5);
  EXPECT_EQ(size, plain.size());
  // An object the store does not have gives the store's own error, not a decoding error.
  EXPECT_EQ(DecodeAndHashKey(KeyOf(99), 100, cKey, size, store.Get(), 0), E_NOT_FOUND);
}

TEST(HandlerFactoryTest, FetchFileByKeyNeverHandsOutRefusedBytes) {
  // The large text is 1048576 + 5000 bytes, enough to need a second read within one attempt; the
  // small one fits in the first.
  const std::string small(3000, 'c'), large = testing::RandomBytes((1 << 20) + 5000, 3);
  struct Case {
    const char* name;
    const std::string* text;
    int damaged;  // reads answered with damaged bytes
    Error error;
    size_t reads;
  };
  // This helper makes up to five attempts, where the streaming handler stops at three. The large
  // file also takes two reads, but both belong to one attempt.
  const Case cases[] = {
      {"sound", &small, 0, E_SUCCESS, 1},
      {"sound on the third attempt", &small, 2, E_SUCCESS, 3},
      {"refused five times", &small, 100, E_DATA_ERROR, 5},
      {"larger than the first read", &large, 0, E_SUCCESS, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Key key;
    ComputeMD5Key(key, c.text->data(), c.text->size());
    auto store = RefPtr<MemoryHandler>::Adopt(CreateMemoryHandler({}));
    ASSERT_TRUE(store->Put(key, c.text->data(), uint32_t(c.text->size())));
    auto* source = new DamagingSource(store.Get(), c.damaged);
    RefPtr<IQueryHandler> held = RefPtr<IQueryHandler>::Adopt(source);
    std::unique_ptr<uint8_t[]> data;
    // A marker value: after a refused fetch it has to be unchanged, which shows that the length is
    // written only on success.
    uint64_t length = 77;
    test::LogCapture log;
    EXPECT_EQ(FetchFileByKey("config", key, data, length, source, ValidateMD5Key, QF_LOCAL_ONLY), c.error);
    ASSERT_EQ(source->reads.size(), c.reads);
    for (size_t i = 0; i < c.reads; ++i) {
      EXPECT_NE(source->reads[i] & QF_LOCAL_ONLY, 0u) << "the caller's flags stay";
      // A file of more than one read asks its rest as part of the same attempt.
      const bool refetch = (source->reads[i] & QF_REFETCH) != 0;
      // For the small file each read after the first is a new attempt and asks for a re-fetch. The
      // second read of the large file only continues the first, so it must not carry the flag.
      EXPECT_EQ(refetch, c.text == &small && i > 0) << i;
    }
    if (c.error == E_SUCCESS) {
      ASSERT_EQ(length, c.text->size());
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.get()), length), *c.text);
      // The buffer has one zero byte past the reported length, so text can be used as a C string.
      EXPECT_EQ(data[length], 0);
    } else {
      EXPECT_EQ(data, nullptr) << "nothing handed out";
      EXPECT_EQ(length, 77u);
      // Among the cases only the one damaged 100 times gets here, with one log line for each of
      // its five attempts.
      EXPECT_EQ(log.Count("downloaded bad data for key"), 5);
    }
  }
}

// A source whose data answers stop one byte short of what was asked, as a
// host that closes early would; sizes are answered whole.
class ShortSource final : public IQueryHandler {
 public:
  explicit ShortSource(IQueryHandler* store) : IQueryHandler(1), store_(store) {}
  QueryResult Query(const QueryParams& q) override {
    QueryResult r = store_->Query(q);
    // Only the count is lowered; the buffer still holds the last byte and the size still tells the
    // full length. A caller can notice the loss only by comparing the count with what it asked
    // for.
    if ((q.kind & QA_READ_DATA) && q.data && r.bytes > 0) {
      --r.bytes;
      ++reads;
    }
    return r;
  }
  int reads = 0;

 private:
  RefPtr<IQueryHandler> store_;
};

TEST(HandlerFactoryTest, ShortAnswersAreNeverTakenForWholeObjects) {
  const std::string text(3000, 't');
  Key key;
  ComputeMD5Key(key, text.data(), text.size());
  auto store = RefPtr<MemoryHandler>::Adopt(CreateMemoryHandler({}));
  ASSERT_TRUE(store->Put(key, text.data(), uint32_t(text.size())));
  auto* source = new ShortSource(store.Get());
  // Takes over the first reference, so the source outlives both the fetch and the streaming
  // handler below.
  RefPtr<IQueryHandler> held = RefPtr<IQueryHandler>::Adopt(source);

  std::unique_ptr<uint8_t[]> data;
  uint64_t length = 0;
  // With no validator the length check stands alone: 2999 bytes arrive where 3000 were due. Five
  // attempts are made, as for damaged data.
  EXPECT_EQ(FetchFileByKey("config", key, data, length, source, nullptr, 0), E_DATA_ERROR) << "even unvalidated";
  EXPECT_EQ(source->reads, 5);
  EXPECT_EQ(data, nullptr);

  auto local = RefPtr<MemoryHandler>::Adopt(CreateMemoryHandler({}));
  auto streaming = RefPtr<StreamingHandler>::Adopt(CreateStreamingHandler({source, local.Get()}, nullptr));
  uint8_t part[5];
  test::LogCapture log;
  // The caller wants 5 bytes, but the handler needs the whole object to check and store it, so the
  // missing last byte fails this read too.
  EXPECT_EQ(Read(streaming.Get(), key, {0, 5}, part).error, E_DATA_ERROR);
  EXPECT_EQ(local->GetData(key), nullptr) << "no whole object with a tail never read";
  // Three attempts again, each refused for its length.
  EXPECT_EQ(log.Count("refused object"), 3);
}

// The content key of an encoded object, whatever its header's length: a
// header of many blocks is longer than the decoding window.
TEST(HandlerFactoryTest, DecodeAndHashKeyNamesTheContentOrFails) {
  auto store = RefPtr<MemoryHandler>::Adopt(CreateMemoryHandler({}));
  struct Case {
    const char* name;
    size_t blocks;
    size_t told;  // the encoded size given; 0: the object's, below 100: that many bytes short of it
    bool ok;
  };
  // At 100 plain bytes a block, 400 blocks make 40000 bytes of content. The failing cases store
  // the full object and only pass a smaller encoded size, so the decoder has to notice that the
  // object ends too early.
  const Case cases[] = {
      {"one block", 1, 0, true},
      {"a header longer than the window", 400, 0, true},
      {"cut short", 3, 10, false},
      {"cut inside its header", 400, 5000, false},
  };
  uint8_t tag = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plain = testing::CompressibleBytes(c.blocks * 100, tag);
    std::vector<testing::Block> blocks;
    for (size_t at = 0; at < plain.size(); at += 100) blocks.push_back({testing::BlockZ(plain.substr(at, 100)), 100});
    const std::string object = testing::ObjectWithTable(blocks);
    const Key eKey = testing::EKeyOf(object);
    ASSERT_TRUE(store->Put(eKey, object.data(), uint32_t(object.size())));
    // A value from 100 up is the size itself, and a smaller one is taken off the end: 5000 stays
    // 5000, 10 means the object's size less 10, and 0 means all of it.
    const uint64_t size = c.told >= 100 ? c.told : object.size() - c.told;
    // Guards the test data: a told size beyond the object would test something other than a cut.
    ASSERT_LE(size, object.size());
    Key cKey;
    uint64_t decoded = 0;
    const Error e = DecodeAndHashKey(eKey, size, cKey, decoded, store.Get(), 0);
    if (c.ok) {
      ASSERT_EQ(e, E_SUCCESS);
      uint8_t digest[16];
      ComputeMD5(digest, plain.data(), plain.size());
      EXPECT_EQ(cKey, Key(digest, 16));
      EXPECT_EQ(decoded, plain.size());
    } else {
      EXPECT_NE(e, E_SUCCESS) << "a partial object names no content";
    }
    // The tag seeds the content, so each case stores different bytes under a different key in the
    // shared store.
    ++tag;
  }
}

// A source that tells of an object too large to hold in memory (no such
// object can be made here); it answers sizes and counts the data reads.
class HugeSource final : public IQueryHandler {
 public:
  HugeSource() : IQueryHandler(1) {}
  QueryResult Query(const QueryParams& q) override {
    QueryResult r;
    r.size = kSize;
    if (q.kind & QA_READ_DATA) {
      ++reads;
      // Claims the bytes were read without writing any to the buffer; the tests look only at
      // errors, sizes and the number of reads.
      r.bytes = q.span.Clip(kSize).size;
    }
    return r;
  }
  // The size is 4294967306, just past 32 bits. Cut down to 32 bits it would be 10, so code that
  // narrows it too early would take the object for a tiny one.
  static constexpr uint64_t kSize = (uint64_t{1} << 32) + 10;
  int reads = 0;
};

TEST(HandlerFactoryTest, ObjectsTooLargeToHoldInMemoryAreRefused) {
  auto* source = new HugeSource;
  RefPtr<IQueryHandler> held = RefPtr<IQueryHandler>::Adopt(source);
  std::unique_ptr<uint8_t[]> data;
  uint64_t length = 0;
  EXPECT_EQ(FetchFileByKey("config", KeyOf(1), data, length, source, nullptr, 0), E_DATA_ERROR);
  EXPECT_EQ(data, nullptr);

  auto local = RefPtr<MemoryHandler>::Adopt(CreateMemoryHandler({}));
  auto streaming = RefPtr<StreamingHandler>::Adopt(CreateStreamingHandler({source, local.Get()}, nullptr));
  // The fetch above may already have read something, so the count is compared with its value here
  // and not with zero.
  const int before = source->reads;
  uint8_t part[4];
  EXPECT_EQ(Read(streaming.Get(), KeyOf(1), {0, 4}, part).error, E_INSUFFICIENT_CAPACITY);
  EXPECT_EQ(source->reads, before) << "refused before any byte is read";
  // A size question allocates no memory for the object, so the limit does not apply and the full
  // 64-bit size comes through.
  const QueryResult size = Read(streaming.Get(), KeyOf(1), {0, 0}, nullptr, 0, QA_READ_MAXSIZE);
  EXPECT_EQ(size.error, E_SUCCESS) << "its size can still be told";
  EXPECT_EQ(size.size, HugeSource::kSize);
}

}  // namespace
}  // namespace kavo
