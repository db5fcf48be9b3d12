/*
 * Tests the group handler over a real in-memory group of two archives, with a recording handler in
 * place of the layer below. The fixture builds both archive indices and lets the group merge them.
 * The tests then compare what reaches the recorder and what comes back to the caller: moved reads,
 * answers given without the recorder, keys passed through, and refused arguments.
 */
#include "kavo/static_archive/StaticArchiveGroupHandler.h"

#include <gtest/gtest.h>

#include <vector>

#include "kavo/game/static_archive/testsupport/IndexBuilder.h"
#include "kavo/testsupport/LogCapture.h"

namespace kavo {
namespace {

using test::IndexBuilder;
using test::TestKey;

Key K(const std::string& bytes) { return Key(bytes.data(), bytes.size()); }

// The layer below: remembers every query and answers reads with a count.
class RecordingHandler : public IQueryHandler {
 public:
  QueryResult Query(const QueryParams& params) override {
    queries.push_back(params);
    QueryResult r;
    r.error = answer;
    r.bytes = params.span.size;
    // No entry has this size, so a result shows whether its size came from the group or from here.
    r.size = 999999;
    r.requestId = 17;
    return r;
  }
  std::vector<QueryParams> queries;
  int32_t answer = E_SUCCESS;
};

class StaticArchiveGroupHandlerTest : public testing::Test {
 protected:
  // Archive 0 holds keys 0 to 99 and archive 1 keys 100 to 199. In both, entry i is 120 bytes long
  // and starts at 1000 + 200 * i, so key 105 lies at 2000 in archive 1.
  void SetUp() override {
    for (uint32_t a = 0; a < 2; ++a) {
      IndexBuilder b;
      for (uint32_t i = 0; i < 100; ++i) b.entries.push_back({TestKey(a * 100 + i), 120, 1000 + 200ull * i});
      std::string bytes = b.Build();
      archiveKeys.push_back(IndexBuilder::IndexKey(bytes));
      indices.emplace_back(new StaticArchiveIndex);
      ASSERT_EQ(indices.back()->LoadFromCopy(bytes.data(), bytes.size(), archiveKeys.back()), E_SUCCESS);
    }
    // The group index as the layout describes it gives the expected key.
    IndexBuilder g;
    // Four bytes for the archive offset and one above them for the archive number, hence the shift
    // by 32 below.
    g.offsetBytes = 5;
    for (uint32_t a = 0; a < 2; ++a)
      for (uint32_t i = 0; i < 100; ++i)
        g.entries.push_back({TestKey(a * 100 + i), 120, (uint64_t{a} << 32) | (1000 + 200ull * i)});
    // There is no group index to load at first, so Create has to merge. The merged bytes are then
    // loaded under the key of the separately built index, and any difference in table of contents
    // or footer makes that fail.
    ASSERT_EQ(StaticArchiveIndexGroup::Create(group, ".", IndexBuilder::IndexKey(g.Build()), archiveKeys.data(), 2,
                                              indices.data()),
              E_SUCCESS);
    inner = new RecordingHandler;
    // The fixture keeps its own reference, so the recorder can still be read whatever the handler
    // does with its reference.
    inner->AddRef();
    Error e;
    handler = StaticArchiveGroupHandler::Create({group.Get(), inner}, &e);
    ASSERT_EQ(e, E_SUCCESS);
  }
  // The null checks matter because TearDown also runs when an ASSERT has ended SetUp early.
  void TearDown() override {
    if (handler) handler->Release();
    if (inner) inner->Release();
  }

  std::vector<Key> archiveKeys;
  std::vector<Corvanta::Lock::RefPtr<StaticArchiveIndex>> indices;
  Corvanta::Lock::RefPtr<StaticArchiveIndexGroup> group;
  RecordingHandler* inner = nullptr;
  StaticArchiveGroupHandler* handler = nullptr;
};

TEST_F(StaticArchiveGroupHandlerTest, AReadBecomesARangeOfItsArchive) {
  uint8_t buffer[200];
  QueryParams q;
  q.kind = QA_READ_DATA | QA_READ_MAXSIZE;
  q.key = K(TestKey(105));  // archive 1, entry 5: 120 bytes at 2000
  q.span = {50, 100};
  q.data = buffer;
  q.flags = QF_REFETCH;
  QueryResult r = handler->Query(q);
  ASSERT_EQ(inner->queries.size(), 1u);
  const QueryParams& sent = inner->queries[0];
  EXPECT_EQ(sent.kind, uint32_t{QA_READ_DATA});
  EXPECT_EQ(sent.key, archiveKeys[1]);
  // The entry ends at 120, so 70 of the 100 wanted bytes remain after offset 50.
  EXPECT_EQ(sent.span, (FileSpan{2050, 70}));
  EXPECT_EQ(sent.data, buffer);
  EXPECT_EQ(sent.flags, uint32_t{QF_REFETCH});
  EXPECT_EQ(r.error, E_SUCCESS);
  EXPECT_EQ(r.bytes, 70u);
  EXPECT_EQ(r.size, 120u) << "the entry's size, whatever the archive answers";
  EXPECT_EQ(r.requestId, 17u);
}

TEST_F(StaticArchiveGroupHandlerTest, AnswersWithoutTheInnerHandlerWhereItCan) {
  struct Case {
    const char* name;
    uint32_t kind;
    FileSpan span;
    int32_t error;
    uint64_t bytes, size;
  };
  // The first case reads from 100 to the end of a 120-byte entry and so reports 20 bytes. The
  // write case also sets the read bit, to show that the mix is refused as a whole.
  const Case cases[] = {
      {"read without buffer", QA_READ_DATA, {100, kSpanToEnd}, E_SUCCESS, 20, 0},
      {"size only", QA_READ_MAXSIZE, {}, E_SUCCESS, 0, 120},
      {"no kind", 0, {}, E_SUCCESS, 0, 0},
      {"write", QA_WRITE_DATA | QA_READ_DATA, {}, E_UNSUPPORTED_QUERY_TYPE, 0, 0},
      {"alloc", QA_ALLOC_KEY, {}, E_UNSUPPORTED_QUERY_TYPE, 0, 0},
  };
  for (const Case& c : cases) {
    QueryParams q;
    q.kind = c.kind;
    q.key = K(TestKey(3));
    q.span = c.span;
    QueryResult r = handler->Query(q);
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.bytes, c.bytes) << c.name;
    EXPECT_EQ(r.size, c.size) << c.name;
  }
  // Neither the refused queries nor the ones answered from the index may reach the layer below.
  EXPECT_TRUE(inner->queries.empty());
}

TEST_F(StaticArchiveGroupHandlerTest, KeysOutsideTheGroupPassThroughUnchanged) {
  uint8_t buffer[8];
  QueryParams q;
  q.kind = QA_READ_DATA;
  q.key = K(TestKey(5000));
  q.span = {3, 8};
  q.data = buffer;
  inner->answer = E_NOT_FOUND;
  QueryResult r = handler->Query(q);
  ASSERT_EQ(inner->queries.size(), 1u);
  EXPECT_EQ(inner->queries[0].key, q.key);
  EXPECT_EQ(inner->queries[0].span, q.span);
  EXPECT_EQ(r.error, E_NOT_FOUND);
  // The recorder's own size comes back, which shows that the result was handed on whole.
  EXPECT_EQ(r.size, 999999u);

  Key archive;
  FileSpan span;
  EXPECT_TRUE(handler->FindKey(K(TestKey(42)), &archive, &span));
  EXPECT_EQ(archive, archiveKeys[0]);
  EXPECT_FALSE(handler->FindKey(K(TestKey(5000)), &archive, &span));
  // One key is in archive 1 and the other in no archive. The call still succeeds, and the second
  // span keeps the zeros it started with.
  Key keys[2] = {K(TestKey(150)), K(TestKey(5000))};
  FileSpan spans[2];
  Key archives[2];
  EXPECT_TRUE(handler->FindKeys(keys, spans, archives, 2));
  EXPECT_EQ(archives[0], archiveKeys[1]);
  EXPECT_EQ(spans[1], FileSpan{});
}

TEST_F(StaticArchiveGroupHandlerTest, CreateNeedsAGroupAndAnInnerHandler) {
  test::LogCapture log;
  Error e = E_SUCCESS;
  EXPECT_EQ(StaticArchiveGroupHandler::Create({nullptr, inner}, &e), nullptr);
  EXPECT_EQ(e, E_INVALID_ARGUMENT);
  EXPECT_TRUE(
      log.Has(crv::log::LEVEL_ERROR, "StaticArchiveGroupHandler", "invalid 'StaticArchiveIndexGroup' parameter"));
  // Reset so that the next check cannot pass on the value left by the first call.
  e = E_SUCCESS;
  EXPECT_EQ(StaticArchiveGroupHandler::Create({group.Get(), nullptr}, &e), nullptr);
  EXPECT_EQ(e, E_INVALID_ARGUMENT);
  EXPECT_TRUE(log.Contains("invalid 'Handler' parameter"));
}

}  // namespace
}  // namespace kavo
