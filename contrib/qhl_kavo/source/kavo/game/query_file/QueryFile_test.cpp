/*
 * Checks which queries a QueryFile sends and how it reacts to the answers, with a handler that
 * records every query and can be told to fail. Fixture joins the two around a 120-byte file, so a
 * test drives the file and then inspects the last recorded query, the position, the sticky error
 * or the log. Replacing the handler's fail function in mid-test shows whether an error comes from
 * the handler or from the file's own memory.
 */
#include "kavo/QueryFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kavo/FileOptions.h"
#include "kavo/async/AsyncToken.h"
#include "kavo/testsupport/LogCapture.h"

namespace kavo {
namespace {

// Answers from a byte string unless a scripted error is set; records queries.
class RecordingHandler : public IQueryHandler {
 public:
  // As long as the size Fixture gives the file, so a read clipped by the file also fits the
  // content.
  std::string content = std::string(120, 'x');
  std::vector<QueryParams> asked;
  // Returns the error for a query, with E_SUCCESS letting it through. Tests replace it at will,
  // even between two calls on the same file.
  std::function<int(const QueryParams&)> fail = [](const QueryParams&) { return E_SUCCESS; };

  QueryResult Query(const QueryParams& q) override {
    // Recorded before fail is consulted, so refused queries count as asked too.
    asked.push_back(q);
    QueryResult r;
    r.error = fail(q);
    if (r.error != E_SUCCESS) return r;
    if (q.data && (q.kind & QA_READ_DATA)) {
      FileSpan span = q.span.Clip(content.size());
      std::memcpy(q.data, content.data() + span.offset, span.size);
      r.bytes = span.size;
    } else if (q.data && (q.kind & QA_WRITE_DATA)) {
      // Claims the whole span was written but stores nothing; content stays as it was.
      r.bytes = q.span.size;
    }
    return r;
  }
};

// Keeps its own reference to the handler so that tests can read the recorded queries and change
// the answers after the file is built.
struct Fixture {
  Corvanta::Lock::RefPtr<RecordingHandler> handler{new RecordingHandler};
  Corvanta::Lock::RefPtr<QueryFile> file;
  explicit Fixture(bool readOnly = false, bool residentCapable = true, bool allocate = false) {
    QueryFileParams p;
    p.key = Key::FromHex("00112233445566778899aabbccddeeff");
    p.size = 120;
    p.handler = handler.Get();
    p.allocate = allocate;
    p.readOnly = readOnly;
    p.residentCapable = residentCapable;
    file = Corvanta::Lock::RefPtr<QueryFile>(new QueryFile(p));
  }
};

TEST(QueryFileTest, CreationAllocatesWithoutContextAndNamesTheFileByItsKey) {
  Fixture f(false, true, true);
  // The constructor is the only thing that has run, so this one query must come from it.
  ASSERT_EQ(f.handler->asked.size(), 1u);
  EXPECT_EQ(f.handler->asked[0].kind, uint32_t{QA_ALLOC_KEY});
  EXPECT_EQ(f.handler->asked[0].maxSize, 120u);
  EXPECT_EQ(f.handler->asked[0].context, nullptr);
  EXPECT_STREQ(f.file->GetName(), "00112233445566778899aabbccddeeff");
}

TEST(QueryFileTest, ReadsAreClippedToTheSizeAndAdvance) {
  Fixture f;
  // 100 + 50 passes the end at 120, so only 20 bytes may be asked for and counted.
  int64_t offset = 100;
  ASSERT_EQ(f.file->Seek(offset, 0), E_SUCCESS);
  char buffer[50];
  size_t size = sizeof buffer;
  ASSERT_EQ(f.file->Read(buffer, size), E_SUCCESS);
  EXPECT_EQ(size, 20u);
  EXPECT_EQ(f.file->Tell(), 120u);
  const QueryParams& q = f.handler->asked.back();
  EXPECT_EQ(q.span, (FileSpan{100, 20}));
  EXPECT_NE(q.context, nullptr) << "the file's own context travels with each query";
}

TEST(QueryFileTest, SeekFromPositionAndEnd) {
  struct Case {
    int64_t start, offset;
    int origin;
    uint64_t expected;
  };
  // In order: 4 - 10 is clamped to 0; 120 + 10 may go past the end; 120 - 20 counts from the end
  // and ignores the start; an absolute 7 replaces 50.
  const Case cases[] = {{4, -10, 1, 0}, {4, 10, 2, 130}, {4, -20, 2, 100}, {50, 7, 0, 7}};
  for (const Case& c : cases) {
    Fixture f;
    int64_t start = c.start;
    ASSERT_EQ(f.file->Seek(start, 0), E_SUCCESS);
    int64_t offset = c.offset;
    ASSERT_EQ(f.file->Seek(offset, c.origin), E_SUCCESS);
    EXPECT_EQ(f.file->Tell(), c.expected);
  }
  Fixture f;
  int64_t offset = 0;
  EXPECT_EQ(f.file->Seek(offset, 3), E_INVALID_ARGUMENT);
}

TEST(QueryFileTest, NegativeAbsoluteSeekIsRefusedAndKeepsThePosition) {
  // INT64_MIN is included as the extreme that a conversion to an unsigned position would turn into
  // a huge offset.
  for (int64_t bad : {int64_t{-1}, int64_t{-130}, INT64_MIN}) {
    Fixture f;
    int64_t start = 40;
    ASSERT_EQ(f.file->Seek(start, 0), E_SUCCESS);
    test::LogCapture log;
    int64_t offset = bad;
    EXPECT_EQ(f.file->Seek(offset, 0), E_INVALID_ARGUMENT);
    EXPECT_EQ(f.file->Tell(), 40u);
    // A bad argument is the caller's mistake and must leave the file usable.
    EXPECT_EQ(f.file->StickyError(), E_SUCCESS);
    EXPECT_TRUE(log.Contains("QueryFile:Invalid seek offset"));
  }
}

TEST(QueryFileTest, HardFailureSticksQuietOnesDoNot) {
  for (int quiet : {int{E_NOT_FOUND}, int{E_NOT_AVAILABLE}, int{E_MISSING_CRYPTKEY}}) {
    Fixture f;
    f.handler->fail = [&](const QueryParams&) { return quiet; };
    test::LogCapture log;
    char b[4];
    size_t n = 4;
    EXPECT_EQ(f.file->Read(b, n), quiet);
    EXPECT_EQ(f.file->StickyError(), E_SUCCESS);
    // Callers may probe for data that is not here yet, so these answers must not fill the log.
    EXPECT_EQ(log.Count(), 0u);
  }
  Fixture f;
  f.handler->fail = [](const QueryParams&) { return E_IO_ERROR; };
  test::LogCapture log;
  char b[4];
  size_t n = 4;
  EXPECT_EQ(f.file->Read(b, n), E_IO_ERROR);
  EXPECT_TRUE(log.Contains("QueryFile:Failed to read after Execute - E_IO_ERROR"));
  // The handler works again from here on, so the errors below can only come from the file itself.
  f.handler->fail = [](const QueryParams&) { return E_SUCCESS; };
  size_t asked = f.handler->asked.size();
  // The failed read set n to 0, so it needs its length back.
  n = 4;
  EXPECT_EQ(f.file->Read(b, n), E_IO_ERROR);
  EXPECT_EQ(f.file->Write(b, n), E_IO_ERROR);
  int64_t offset = 0;
  EXPECT_EQ(f.file->Seek(offset, 0), E_IO_ERROR);
  EXPECT_EQ(f.handler->asked.size(), asked) << "a stuck file asks nothing more";
  // The seek message shows offset and origin, hence 0:0.
  for (const char* text : {"QueryFile:Failed to read - E_IO_ERROR", "QueryFile:Failed to write - E_IO_ERROR",
                           "QueryFile:Failed to seek - 0:0"})
    EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "QueryFile", text)) << text;
  EXPECT_TRUE(f.file->IsResident({0, 4})) << "residency still asks";
}

TEST(QueryFileTest, OptionsBecomeQueryFlags) {
  Fixture f;
  // The random-access option has no query flag, so it is dropped and GetOptions returns only the
  // other.
  f.file->SetOptions(kResidentOnlyOption | kRandomAccessOption);
  EXPECT_EQ(f.file->GetOptions(), kResidentOnlyOption);
  char b[4];
  size_t n = 4;
  f.file->Read(b, n);
  EXPECT_EQ(f.handler->asked.back().flags, uint32_t{QF_LOCAL_ONLY | QF_NO_PATCH});
  // Sets one option and thereby clears the resident-only one from before.
  f.file->SetOptions(kShortReadOption);
  EXPECT_EQ(f.file->GetOptions(), kShortReadOption);
  EXPECT_TRUE(f.file->IsResident({0, kSpanToEnd}));
  const QueryParams& q = f.handler->asked.back();
  // The short-read flag comes from the options, and the two local flags are added by IsResident
  // for this query alone.
  EXPECT_EQ(q.flags, uint32_t{QF_PARTIAL_READ | QF_LOCAL_ONLY | QF_NO_PATCH});
  // An open-ended span is clipped to the file's 120 bytes before it is sent.
  EXPECT_EQ(q.span, (FileSpan{0, 120}));
  EXPECT_EQ(q.data, nullptr);
}

TEST(QueryFileTest, WritesAllocateAndAreRefusedOnReadOnlyFiles) {
  Fixture f;
  size_t n = 10;
  ASSERT_EQ(f.file->Write("0123456789", n), E_SUCCESS);
  EXPECT_EQ(f.handler->asked.back().kind, uint32_t{QA_ALLOC_KEY | QA_WRITE_DATA});
  EXPECT_EQ(f.handler->asked.back().maxSize, 120u);
  EXPECT_EQ(f.file->Tell(), 10u);
  Fixture ro(true);
  test::LogCapture log;
  // n is still 10 from the successful write, which is the length the message must show.
  EXPECT_EQ(ro.file->Write("x", n), E_INVALID_ARGUMENT);
  EXPECT_TRUE(log.Contains("QueryFile:Invalid write - 10"));
}

TEST(QueryFileTest, ClearDataAndResidencyRequests) {
  struct Case {
    const char* name;
    bool readOnly, capable;
    Error clear, resident;
  };
  // A read-only file may not be cleared but may be made resident, while a file that is not capable
  // refuses both.
  const Case cases[] = {
      {"capable", false, true, E_SUCCESS, E_ASYNC},
      {"read-only", true, true, E_INVALID_ARGUMENT, E_ASYNC},
      {"not capable", false, false, E_UNSUPPORTED_QUERY_TYPE, E_UNSUPPORTED_QUERY_TYPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.readOnly, c.capable);
    // Tells the calls apart by what they carry: MakeResident sends a token and gets E_ASYNC,
    // ClearData sends neither token nor data and gets E_NOT_FOUND, which it must report as
    // success.
    f.handler->fail = [](const QueryParams& q) { return q.token ? E_ASYNC : q.data ? E_SUCCESS : E_NOT_FOUND; };
    size_t before = f.handler->asked.size();
    EXPECT_EQ(f.file->ClearData(30), c.clear);
    if (c.clear == E_SUCCESS) {
      ASSERT_EQ(f.handler->asked.size(), before + 1);
      EXPECT_EQ(f.handler->asked.back().flags, uint32_t{QF_NOT_RESIDENT | QF_DELETE_KEY});
      // Nothing has moved the position, so the cleared span starts at 0.
      EXPECT_EQ(f.handler->asked.back().span, (FileSpan{0, 30}));
    }
    AsyncToken token;
    EXPECT_EQ(f.file->MakeResident(token), c.resident);
    if (c.resident == E_ASYNC) {
      EXPECT_EQ(f.handler->asked.back().flags, uint32_t{QF_MAKE_RESIDENT});
      EXPECT_EQ(f.handler->asked.back().span, kWholeKeySpan);
      EXPECT_EQ(f.handler->asked.back().token, &token);
    }
    // Neither a refusal nor a pending request may leave an error behind.
    EXPECT_EQ(f.file->StickyError(), E_SUCCESS);
  }
  Fixture f;
  f.handler->fail = [](const QueryParams&) { return E_IO_ERROR; };
  test::LogCapture log;
  AsyncToken token;
  EXPECT_EQ(f.file->MakeResident(token, {0, 10}), E_IO_ERROR);
  EXPECT_TRUE(log.Contains("failed to make file 00112233445566778899aabbccddeeff resident: E_IO_ERROR"));
  // Any other answer to a residency request does stick.
  EXPECT_EQ(f.file->StickyError(), E_IO_ERROR);
}

TEST(QueryFileTest, GetInfoReportsOnlyTheSizeAndDropsTheSpanArray) {
  Fixture f;
  FileSpan spans[4];
  FileInfo info;
  // Set beforehand to show that GetInfo discards what the caller put in.
  info.residentSpans = spans;
  info.residentSpanCapacity = 4;
  ASSERT_EQ(f.file->GetInfo(info), E_SUCCESS);
  EXPECT_EQ(info.flags, uint32_t{FI_SIZE_VALID});
  EXPECT_EQ(info.size, 120u);
  EXPECT_EQ(info.residentSpans, nullptr);
}

}  // namespace
}  // namespace kavo
