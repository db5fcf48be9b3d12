/*
 * Checks how CreateAccessComponent stacks handlers over a streaming component, with in-memory
 * stores standing for the local storage and the CDN. The fixture puts one encoded file and the
 * encoding table that names it into a store, and ReadFile then reads that file by content key
 * through whatever handler came out on top, so matching bytes show that the whole chain works. The
 * tests go from no build config, through absent and malformed tables and manifests, to a new table
 * patched from the previous one. Log messages tell apart paths that end in the same readable file.
 */
#include "kavo/client_handler/AccessComponent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavo/Config.h"
#include "kavo/async/CompletionHandler.h"
#include "kavo/client_handler/StreamingComponent.h"
#include "kavo/client_handler/StreamingHandler.h"
#include "kavo/encoding/Encoder.h"
#include "kavo/encoding/EncodingHandler.h"
#include "kavo/game/encoding/testsupport/KvbeBuilder.h"
#include "kavo/game/encoding_table/testsupport/MemoryResidentStore.h"
#include "kavo/game/encoding_table/testsupport/TableBuilder.h"
#include "kavo/game/patch/testsupport/PatchBuilders.h"
#include "kavo/patch/PatchHandler.h"
#include "kavo/testsupport/LogCapture.h"

namespace kavo {
namespace {

using Corvanta::Lock::RefPtr;
using testing::Bytes;
using testing::EncodeTable;

std::vector<uint8_t> AsVector(const Bytes& b) { return std::vector<uint8_t>(b.begin(), b.end()); }

// Both content keys are made up from numbers, whereas the encoded keys below are taken from the
// encoded bytes with EKeyOf.
const Key kTableCKey = testing::NumberedKey(0xAAAA, 16, 0x11);
const Key kFileCKey = testing::NumberedKey(1, 16, 0xC0);

// A store holding one content file and the encoding table that names it.
struct AccessComponentTest : ::testing::Test {
  // Works from the inside out, because each step needs the key of the one before: the file is
  // encoded and keyed, the table maps the file's content key to that encoded key, and the build
  // config names the table by content key in slot 0 and by encoded key in slot 1.
  void SetUp() override {
    plain = testing::RandomBytes(3000, 5);
    const Bytes encoded = testing::ObjectWithTable({{testing::BlockN(plain), 3000}});
    const Key fileEKey = testing::EKeyOf(encoded);
    store->Put(fileEKey, AsVector(encoded));
    testing::TableLayout l;
    l.cEntries = {{kFileCKey, plain.size(), {fileEKey}}};
    l.eEntries = {{fileEKey, 0, encoded.size()}};
    const Bytes table = EncodeTable(testing::BuildEncodingTable(l));
    tableEKey = testing::EKeyOf(table);
    store->Put(tableEKey, AsVector(table));
    build.encoding[0] = kTableCKey;
    build.encoding[1] = tableEKey;
    // One store plays both roles, so a manifest that a test puts into it is found through
    // patchHandler just as the table is found through dataHandler.
    streaming.dataHandler = store;
    streaming.patchHandler = store;
    params.streamingComponent = &streaming;
  }
  // Uses EXPECT and not ASSERT, since gtest's fatal assertions need a function returning void. The
  // buffer is cut to the bytes reported, so a short read compares unequal to plain.
  Bytes ReadFile(IQueryHandler* top) {
    Bytes out(plain.size(), '\0');
    QueryParams q;
    q.kind = QA_READ_DATA;
    q.key = kFileCKey;
    q.span = kWholeKeySpan;
    q.data = out.data();
    const QueryResult r = top->Query(q);
    EXPECT_EQ(r.error, E_SUCCESS);
    out.resize(r.bytes);
    return out;
  }

  RefPtr<testing::MemoryResidentStore> store = testing::MemoryResidentStore::Make();
  Bytes plain;
  Key tableEKey;
  BuildConfig build;
  StreamingComponent streaming;
  AccessComponent::Parameters params;
};

TEST_F(AccessComponentTest, WithoutABuildConfigTheStreamingHandlerIsTheTop) {
  AccessComponent c;
  // Default parameters name no streaming component, and there is nothing to build on without one.
  EXPECT_EQ(CreateAccessComponent(c, {}), E_INVALID_ARGUMENT);
  ASSERT_EQ(CreateAccessComponent(c, params), E_SUCCESS);
  // Compares addresses: with neither a build config nor completion, no layer is put on top of the
  // store.
  EXPECT_EQ(c.topHandler, static_cast<IQueryHandler*>(store.Get()));
  AccessComponent withCompletion;
  params.completion = true;
  ASSERT_EQ(CreateAccessComponent(withCompletion, params), E_SUCCESS);
  EXPECT_NE(dynamic_cast<CompletionHandler*>(withCompletion.topHandler), nullptr);
}

TEST_F(AccessComponentTest, ContentKeysAreReadThroughTheEncodingAndPatchLayers) {
  params.buildConfig = &build;
  // Without a manifest a PatchHandler still becomes the top; contrast the failed manifest load
  // further down, where the encoding handler is the top.
  params.noManifest = true;
  AccessComponent c;
  ASSERT_EQ(CreateAccessComponent(c, params), E_SUCCESS);
  ASSERT_TRUE(c.encodingHandler);
  ASSERT_NE(dynamic_cast<PatchHandler*>(c.topHandler), nullptr) << "no manifest asked for: overrides only";
  EXPECT_TRUE(ReadFile(c.topHandler) == plain);
  // A second run over the complete component changes nothing.
  IQueryHandler* top = c.topHandler;
  // Raw pointers are enough here, since c stays alive and keeps its handlers; equal addresses
  // after the second call show that nothing was rebuilt.
  IQueryHandler* encoding = c.encodingHandler.Get();
  ASSERT_EQ(CreateAccessComponent(c, params), E_SUCCESS);
  EXPECT_EQ(c.topHandler, top);
  EXPECT_EQ(c.encodingHandler.Get(), encoding);

  // A manifest that cannot be loaded leaves no patch handler and no error.
  params.noManifest = false;
  // No object is stored under this key. params still points at build, so the component made next
  // sees the change without params being set again.
  build.patch[0] = testing::NumberedKey(77);
  AccessComponent d;
  test::LogCapture log;
  ASSERT_EQ(CreateAccessComponent(d, params), E_SUCCESS);
  EXPECT_TRUE(log.Has(crv::log::LEVEL_WARNING, "AccessComponent", "unrecognized patch format for patch key"));
  EXPECT_FALSE(d.patchHandler);
  EXPECT_EQ(d.topHandler, d.encodingHandler.Get());
  EXPECT_TRUE(ReadFile(d.topHandler) == plain);
}

TEST_F(AccessComponentTest, EncodingTableFailures) {
  params.buildConfig = &build;
  {
    BuildConfig missing = build;
    // Nothing is stored under this key, so the failure comes from the fetch, before any table is
    // parsed.
    missing.encoding[1] = testing::NumberedKey(404);
    params.buildConfig = &missing;
    AccessComponent c;
    test::LogCapture log;
    EXPECT_EQ(CreateAccessComponent(c, params), E_FAILURE);
    EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "AccessComponent", "failed to fetch the encoding table"));
  }
  {
    // An object that is no encoding table: five attempts, then the error.
    const Bytes junk = testing::ObjectWithTable({{testing::BlockN(Bytes(100, 'x')), 100}});
    // Stored under its own correct key, so that the fetch succeeds and only the making of the
    // encoding handler can fail. That separates this case from the one above.
    store->Put(testing::EKeyOf(junk), AsVector(junk));
    BuildConfig wrong = build;
    wrong.encoding[1] = testing::EKeyOf(junk);
    params.buildConfig = &wrong;
    AccessComponent c;
    test::LogCapture log;
    EXPECT_EQ(CreateAccessComponent(c, params), E_FAILURE);
    // The count proves that the retries stop at five, and the check after it that the numbering
    // starts at 1.
    EXPECT_EQ(log.Count("failed attempt to created the encoding handler (attempt #"), 5) << log.All();
    EXPECT_TRUE(log.Contains("failed attempt to created the encoding handler (attempt #5)"));
    EXPECT_TRUE(
        log.Has(crv::log::LEVEL_ERROR, "AccessComponent", "failed to create encoding handler for encoding table"));
  }
}

// Each case stores a sound manifest whose statement about the encoding table gives no reason to
// patch: it names no table, another table, or the one already in the store. Creation must succeed
// each time, with the manifest loaded and the file readable, so only the log message shows which
// check ended the attempt.
TEST_F(AccessComponentTest, EncodingTablePatchingIsTriedOnlyWhereTheManifestFits) {
  params.buildConfig = &build;
  params.patchEncodingTable = true;
  struct Case {
    const char* name;
    Key cKey, eKey;
    const char* message;
  } cases[] = {
      {"manifest without table", Key(), Key(), "encoding table patching not supported by patch manifest"},
      {"another table", testing::NumberedKey(5), testing::NumberedKey(6), "encoding table mismatch in patch manifest"},
      {"this table, resident", kTableCKey, Key(), "is resident"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ManifestLayout layout;
    layout.encodingCKey = c.cKey;
    // An empty encoded key beside a set content key stands for the fixture's own table. The first
    // case has both empty and stays empty, the second keeps its key number 6, and the third
    // becomes tableEKey.
    layout.encodingEKey = c.eKey.IsEmpty() && !c.cKey.IsEmpty() ? tableEKey : c.eKey;
    layout.encodingCSize = 100;
    layout.encodingESize = 120;
    layout.encodingSpec = "n";
    // The extended form goes with a named table, so it is off for the first case and on for the
    // other two.
    layout.extended = !layout.encodingEKey.IsEmpty();
    testing::ManifestBlock block;
    // A record for an unrelated file, so that the manifest has contents but no patch for the
    // table.
    block.records.push_back(
        {testing::NumberedKey(9), 10, {{testing::NumberedKey(10), 10, testing::NumberedKey(11), 5}}});
    layout.blocks.push_back(block);
    const testing::BuiltManifest built = testing::BuildManifest(layout);
    store->Put(built.key, AsVector(built.file));
    build.patch[0] = built.key;
    // A fresh component for each round, because a complete one would be left as it is and would
    // not look at the new manifest.
    AccessComponent a;
    test::LogCapture log;
    ASSERT_EQ(CreateAccessComponent(a, params), E_SUCCESS);
    EXPECT_TRUE(a.patchManifest) << log.All();
    EXPECT_TRUE(log.Contains(c.message)) << log.All();
    EXPECT_TRUE(ReadFile(a.topHandler) == plain);
  }
}

// The table's sections as plain blocks, in the encoding the encoder reads.
std::string SectionSpec(const testing::BuiltTable& t) {
  // Each entry is the offset where a section ends, and the loop turns offsets into sizes. Ends of
  // 22, 40 and 72 would give "22=n,18=n,32=n,", and whatever follows the last offset falls under
  // "*=n". The offsets must not decrease, as the unsigned subtraction would wrap.
  const uint32_t ends[] = {t.eSpecOffset,  t.cIndexOffset, t.cPagesOffset,
                           t.eIndexOffset, t.ePagesOffset, t.ownSpecOffset};
  std::string spec = "b:{";
  uint32_t at = 0;
  for (uint32_t end : ends) {
    spec += std::to_string(end - at) + "=n,";
    at = end;
  }
  return spec + "*=n}";
}

// Build 2 reached from build 1: build 1's table is local, build 2's only on
// the CDN, and the patch manifest carries the patch from the old to the new.
TEST_F(AccessComponentTest, TheEncodingTableIsPatchedFromThePreviousOneInsteadOfFetched) {
  // Repeats the fixture's file and layout to get the old table in plain form, which the diff
  // needs. Its encoded form is the object already stored under tableEKey, so that key can name the
  // patch base below.
  const Bytes encoded1 = testing::ObjectWithTable({{testing::BlockN(plain), 3000}});
  testing::TableLayout oldLayout;
  oldLayout.cEntries = {{kFileCKey, plain.size(), {testing::EKeyOf(encoded1)}}};
  oldLayout.eEntries = {{testing::EKeyOf(encoded1), 0, encoded1.size()}};
  const testing::BuiltTable oldTable = testing::BuildEncodingTable(oldLayout);
  const Bytes oldBytes(oldTable.bytes.begin(), oldTable.bytes.end());

  // Build 2 adds a file; its table names both.
  const Bytes plain2 = testing::RandomBytes(5000, 8);
  const Key file2CKey = testing::NumberedKey(2, 16, 0xC0);
  const Bytes encoded2 = testing::ObjectWithTable({{testing::BlockN(plain2), 5000}});
  testing::TableLayout newLayout = oldLayout;
  newLayout.cEntries.push_back({file2CKey, plain2.size(), {testing::EKeyOf(encoded2)}});
  newLayout.eEntries.push_back({testing::EKeyOf(encoded2), 0, encoded2.size()});
  const testing::BuiltTable newTable = testing::BuildEncodingTable(newLayout);
  const Bytes newBytes(newTable.bytes.begin(), newTable.bytes.end());
  const std::string spec = SectionSpec(newTable);
  std::unique_ptr<Encoder> encoder;
  // The same spec goes into the manifest. It has to describe exactly how newObject was encoded, or
  // a table rebuilt from the patch could not equal the CDN's object byte for byte.
  ASSERT_EQ(Encoder::Create(newBytes.size(), spec, true, nullptr, nullptr, &encoder), E_SUCCESS);
  std::vector<uint8_t> newObject;
  ASSERT_EQ(encoder->EncodeAll(reinterpret_cast<const uint8_t*>(newBytes.data()), newBytes.size(), &newObject),
            E_SUCCESS);
  const Key newEKey = testing::EKeyOf(Bytes(newObject.begin(), newObject.end()));
  const Key newCKey = testing::KeyOf(testing::Md5Of(newBytes));
  const Bytes patch = testing::DiffFiles(oldBytes, newBytes);
  const Key patchKey = testing::KeyOf(testing::Md5Of(patch));

  testing::ManifestLayout layout;
  layout.extended = true;
  layout.encodingCKey = newCKey;
  layout.encodingEKey = newEKey;
  layout.encodingCSize = static_cast<uint32_t>(newBytes.size());
  layout.encodingESize = static_cast<uint32_t>(newObject.size());
  layout.encodingSpec = spec;
  testing::ManifestBlock block;
  // One target, the new table, with one way to reach it: the base by encoded key and plain size,
  // then the patch by key and size.
  block.records.push_back({newCKey, newBytes.size(), {{tableEKey, oldBytes.size(), patchKey, uint32_t(patch.size())}}});
  layout.blocks.push_back(block);
  const testing::BuiltManifest manifest = testing::BuildManifest(layout);

  BuildConfig build2;
  build2.encoding[0] = newCKey;
  build2.encoding[1] = newEKey;
  build2.encodingSize[0] = newBytes.size();
  build2.encodingSize[1] = newObject.size();
  build2.patch[0] = manifest.key;
  params.buildConfig = &build2;
  params.patchEncodingTable = true;

  struct Case {
    const char* name;
    bool baseLocal, patchSound;
    const char* logged;
    bool patched;
  } cases[] = {
      {"patched", true, true, nullptr, true},
      {"a damaged patch", true, false, "BsPatch: failed to get the diff data", false},
      {"no base kept", false, true, "no patch base for encoding table", false},
  };
  // Patching needs both the base and a sound patch, so only the first case has it. The other two
  // must log why it failed and still end with the same table, fetched from the CDN store.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Local: what build 1 left (its table, the file, the manifest and the
    // patch); the CDN: build 2's objects.
    auto local = testing::MemoryResidentStore::Make();
    auto cdn = testing::MemoryResidentStore::Make();
    local->Put(testing::EKeyOf(encoded1), AsVector(encoded1));
    if (c.baseLocal) local->Put(tableEKey, store->Bytes(tableEKey));
    local->Put(manifest.key, AsVector(manifest.file));
    Bytes sent = patch;
    // Flips one bit in the middle and keeps the length. The patch is still stored under the sound
    // patch's key, so it is found and fails only when used.
    if (!c.patchSound) sent[sent.size() / 2] = static_cast<char>(sent[sent.size() / 2] ^ 0x40);
    local->Put(patchKey, AsVector(sent));
    cdn->Put(newEKey, newObject);
    cdn->Put(testing::EKeyOf(encoded1), AsVector(encoded1));
    cdn->Put(testing::EKeyOf(encoded2), AsVector(encoded2));
    StreamingComponent s;
    // Data reads can reach both stores, while patchHandler sees only the local one, where the
    // manifest and the patch are.
    s.dataHandler = RefPtr<IQueryHandler>::Adopt(CreateStreamingHandler({cdn.Get(), local.Get()}, nullptr));
    s.patchHandler = local;
    params.streamingComponent = &s;

    AccessComponent a;
    test::LogCapture log;
    ASSERT_EQ(CreateAccessComponent(a, params), E_SUCCESS) << log.All();
    if (c.logged) {
      EXPECT_TRUE(log.Contains(c.logged)) << log.All();
    }
    size_t asked = 0;
    // Adds one for each query that names the new table. The CDN store is new in each round, so
    // earlier cases do not count.
    for (const QueryParams& q : cdn->Queries()) asked += q.key == newEKey;
    EXPECT_EQ(asked == 0, c.patched) << "the new table from the CDN only when patching did not build it";
    ASSERT_TRUE(local->Has(newEKey));
    EXPECT_TRUE(local->Bytes(newEKey) == newObject) << "stored as the CDN has it";
    EXPECT_TRUE(ReadFile(a.topHandler) == plain);
    Bytes out(plain2.size(), '\0');
    QueryParams q;
    q.kind = QA_READ_DATA;
    // Only the new table names this key, so the read would fail if the component had ended up with
    // the old table.
    q.key = file2CKey;
    q.span = kWholeKeySpan;
    q.data = out.data();
    ASSERT_EQ(a.topHandler->Query(q).error, E_SUCCESS) << "build 2's file through build 2's table";
    EXPECT_TRUE(out == plain2);
  }
}

}  // namespace
}  // namespace kavo
