/*
 * Builds access components over an in-memory store that holds one content file and the encoding
 * table naming it, then reads that file by its content key through the top handler. The fixture
 * prepares store, build configuration and parameters; the tests adjust those before calling
 * CreateAccessComponent. One store serves as both data and patch handler, so a manifest put into
 * it is found the same way as the table. Where a layer is left out or a step fails, the tests tell
 * the cases apart by the returned error, the handlers in the component and the captured log.
 */
#include "kavo/client_handler/AccessComponent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/encoding/testsupport/KvbeBuilder.h"
#include "game/encoding_table/testsupport/MemoryResidentStore.h"
#include "game/encoding_table/testsupport/TableBuilder.h"
#include "game/patch/testsupport/PatchBuilders.h"
#include "kavo/Config.h"
#include "kavo/async/CompletionHandler.h"
#include "kavo/client_handler/StreamingComponent.h"
#include "kavo/encoding/EncodingHandler.h"
#include "kavo/patch/PatchHandler.h"
#include "testsupport/LogCapture.h"

namespace kavo {
namespace {

using Corvanta::Lock::RefPtr;
using testing::Bytes;

std::vector<uint8_t> AsVector(const Bytes& b) { return std::vector<uint8_t>(b.begin(), b.end()); }

// The table object as storage keeps it: one plain block per section.
Bytes EncodeTable(const testing::BuiltTable& t) {
  // Both bounds are byte offsets into the table and the upper one is excluded. The block is stored
  // together with its decoded size, which here is just to minus from.
  auto section = [&](uint32_t from, uint32_t to) {
    Bytes b(t.bytes.begin() + from, t.bytes.begin() + to);
    return testing::Block{testing::BlockN(b), static_cast<uint32_t>(b.size())};
  };
  // From eSpecOffset on, each range starts where the previous one stops and the last runs to the
  // end of the bytes, so nothing is dropped or doubled when the blocks are decoded in order.
  return testing::ObjectWithTable({section(0, 22), section(t.eSpecOffset, t.cIndexOffset),
                                   section(t.cIndexOffset, t.cPagesOffset), section(t.cPagesOffset, t.eIndexOffset),
                                   section(t.eIndexOffset, t.ePagesOffset), section(t.ePagesOffset, t.ownSpecOffset),
                                   section(t.ownSpecOffset, static_cast<uint32_t>(t.bytes.size()))});
}

// Neither content key is computed from the bytes it names. The file's key leads to its encoded
// object solely through the table entry made in SetUp.
const Key kTableCKey = testing::NumberedKey(0xAAAA, 16, 0x11);
const Key kFileCKey = testing::NumberedKey(1, 16, 0xC0);

// A store holding one content file and the encoding table that names it.
struct AccessComponentTest : ::testing::Test {
  // The order follows the keys: the file is encoded first because the table must list its encoded
  // key, and the table's own key can be taken once its encoded bytes are final.
  void SetUp() override {
    plain = testing::RandomBytes(3000, 5);
    const Bytes encoded = testing::ObjectWithTable({{testing::BlockN(plain), 3000}});
    const Key fileEKey = testing::EKeyOf(encoded);
    store->Put(fileEKey, AsVector(encoded));
    testing::TableLayout l;
    // The content entry carries the decoded size, 3000, while the encoded entry carries the size
    // of the stored object.
    l.cEntries = {{kFileCKey, plain.size(), {fileEKey}}};
    l.eEntries = {{fileEKey, 0, encoded.size()}};
    const Bytes table = EncodeTable(testing::BuildEncodingTable(l));
    tableEKey = testing::EKeyOf(table);
    store->Put(tableEKey, AsVector(table));
    // Slot 0 takes the table's content key and slot 1 its encoded key. The store knows the table
    // by the second, so the failure tests change slot 1.
    build.encoding[0] = kTableCKey;
    build.encoding[1] = tableEKey;
    streaming.dataHandler = store;
    streaming.patchHandler = store;
    params.streamingComponent = &streaming;
  }
  // The store holds the file under its encoded key, so this read needs a top handler that
  // translates content keys. Cutting the buffer to the reported byte count makes a short read
  // compare unequal to plain.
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
  // Empty parameters name no streaming component, which leaves nothing to build on.
  EXPECT_EQ(CreateAccessComponent(c, {}), E_INVALID_ARGUMENT);
  ASSERT_EQ(CreateAccessComponent(c, params), E_SUCCESS);
  EXPECT_EQ(c.topHandler, static_cast<IQueryHandler*>(store.Get()));
  AccessComponent withCompletion;
  params.completion = true;
  ASSERT_EQ(CreateAccessComponent(withCompletion, params), E_SUCCESS);
  EXPECT_NE(dynamic_cast<CompletionHandler*>(withCompletion.topHandler), nullptr);
}

TEST_F(AccessComponentTest, ContentKeysAreReadThroughTheEncodingAndPatchLayers) {
  params.buildConfig = &build;
  params.noManifest = true;
  AccessComponent c;
  ASSERT_EQ(CreateAccessComponent(c, params), E_SUCCESS);
  ASSERT_TRUE(c.encodingHandler);
  ASSERT_NE(dynamic_cast<PatchHandler*>(c.topHandler), nullptr) << "no manifest asked for: overrides only";
  EXPECT_TRUE(ReadFile(c.topHandler) == plain);
  // A second run over the complete component changes nothing.
  IQueryHandler* top = c.topHandler;
  // Raw pointers are enough for the comparison because c keeps its handlers alive across the
  // second call.
  IQueryHandler* encoding = c.encodingHandler.Get();
  ASSERT_EQ(CreateAccessComponent(c, params), E_SUCCESS);
  EXPECT_EQ(c.topHandler, top);
  EXPECT_EQ(c.encodingHandler.Get(), encoding);

  // A manifest that cannot be loaded leaves no patch handler and no error.
  params.noManifest = false;
  // Nothing is stored under this key, so the manifest load has to fail. A fresh component is
  // needed as well, since c is already complete and would be left as it is.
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
    // The table's content key stays valid and just the encoded key points at nothing, so the
    // failure comes from the fetch.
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
    // The junk is a well-formed encoded object stored under its own key. It is therefore fetched
    // without trouble and fails later, when a handler is to be made from it.
    store->Put(testing::EKeyOf(junk), AsVector(junk));
    BuildConfig wrong = build;
    wrong.encoding[1] = testing::EKeyOf(junk);
    params.buildConfig = &wrong;
    AccessComponent c;
    test::LogCapture log;
    EXPECT_EQ(CreateAccessComponent(c, params), E_FAILURE);
    // The count matches the text before the number, while the next check looks for number 5, so
    // the attempts are numbered from 1.
    EXPECT_EQ(log.Count("failed attempt to created the encoding handler (attempt #"), 5) << log.All();
    EXPECT_TRUE(log.Contains("failed attempt to created the encoding handler (attempt #5)"));
    EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "AccessComponent", "failed to create encoding handler for encoding table"));
  }
}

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
    // The third case gives a content key but no encoded key and so gets the real table's key. The
    // first has neither and stays empty; the second keeps its own mismatching key.
    layout.encodingEKey = c.eKey.IsEmpty() && !c.cKey.IsEmpty() ? tableEKey : c.eKey;
    layout.encodingCSize = 100;
    layout.encodingESize = 120;
    layout.encodingSpec = "n";
    layout.extended = !layout.encodingEKey.IsEmpty();
    testing::ManifestBlock block;
    block.records.push_back({testing::NumberedKey(9), 10, {{testing::NumberedKey(10), 10, testing::NumberedKey(11), 5}}});
    layout.blocks.push_back(block);
    const testing::BuiltManifest built = testing::BuildManifest(layout);
    store->Put(built.key, AsVector(built.file));
    build.patch[0] = built.key;
    AccessComponent a;
    test::LogCapture log;
    // In all three cases the table is not patched, yet creation succeeds and the file stays
    // readable, because the stored table is used as it is.
    ASSERT_EQ(CreateAccessComponent(a, params), E_SUCCESS);
    EXPECT_TRUE(a.patchManifest) << log.All();
    EXPECT_TRUE(log.Contains(c.message)) << log.All();
    EXPECT_TRUE(ReadFile(a.topHandler) == plain);
  }
}

}  // namespace
}  // namespace kavo
