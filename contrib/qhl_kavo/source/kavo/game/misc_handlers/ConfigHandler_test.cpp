/*
 * Tests the config handler against two in-memory stores that play the local and the remote side
 * and record each query. The tests compare the returned data and also what was asked of which
 * side: a good local copy must leave the remote alone, and a bad one must be replaced after a
 * verified fetch. A separate test at the end covers the file handler, which reads at any offset
 * but writes only in sequence.
 */
#include "kavo/ConfigHandler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kavo/FileHandler.h"
#include "kavo/MD5Util.h"
#include "kavo/MemoryFile.h"
#include "kavo/testsupport/LogCapture.h"

namespace kavo {
namespace {

Key Md5Key(const std::string& text) {
  Key key;
  ComputeMD5Key(key, text.data(), text.size());
  return key;
}

// Objects by key; answers reads whole or by span, and records every query.
class Store : public IQueryHandler {
 public:
  std::map<std::string, std::string> objects;
  // Queries in order of arrival, data reads and size queries alike; tests look at it to prove that
  // a side was or was not asked.
  std::vector<QueryParams> asked;
  // Remote copies that are served corrupt before the good one.
  int corruptReads = 0;

  QueryResult Query(const QueryParams& q) override {
    asked.push_back(q);
    QueryResult r;
    std::string name = q.key.ToHexString();
    if (q.kind & (QA_ALLOC_KEY | QA_WRITE_DATA)) {
      // A write replaces the whole object and ignores the span's offset, which suits the config
      // handler because it stores whole objects from offset 0.
      objects[name].assign(static_cast<const char*>(q.data), q.span.size);
      r.bytes = q.span.size;
      return r;
    }
    auto it = objects.find(name);
    if (it == objects.end()) {
      r.error = E_NOT_FOUND;
      return r;
    }
    r.size = it->second.size();
    // Size queries and reads without a buffer end here, so they never use up a corrupt read.
    if (!(q.kind & QA_READ_DATA) || !q.data) return r;
    FileSpan span = q.span.Clip(it->second.size());
    std::memcpy(q.data, it->second.data() + span.offset, span.size);
    if (corruptReads > 0 && span.size) {
      --corruptReads;
      // Flips one bit in the caller's bytes only. The stored object stays good, so a later read
      // can succeed.
      static_cast<char*>(q.data)[0] ^= 1;
    }
    r.bytes = span.size;
    return r;
  }
  // Counts data reads only, since each fetch also sends a size query that would blur the number.
  int Reads() const {
    int n = 0;
    for (const auto& q : asked) n += (q.kind & QA_READ_DATA) ? 1 : 0;
    return n;
  }
};

struct ConfigFixture {
  Corvanta::Lock::RefPtr<Store> local{new Store};
  Corvanta::Lock::RefPtr<Store> remote{new Store};
  Corvanta::Lock::RefPtr<ConfigHandler> handler;
  ConfigFixture() {
    // The create function returns a handler that already carries a reference for the caller; Adopt
    // takes it over without adding another.
    handler = Corvanta::Lock::RefPtr<ConfigHandler>::Adopt(CreateConfigHandler({local.Get(), remote.Get()}, nullptr));
  }
};

const std::string kText = "# build configuration\nroot = 0123\n";

QueryResult ReadWhole(ConfigHandler& handler, const Key& key, std::string& out, uint32_t flags = 0) {
  // The buffer has exactly the length of kText, so the objects in these tests must not be longer
  // than that.
  out.assign(kText.size(), '\0');
  QueryParams q;
  q.kind = QA_READ_DATA;
  q.key = key;
  q.span = kWholeKeySpan;
  q.data = out.data();
  q.flags = flags;
  return handler.Query(q);
}

TEST(ConfigHandlerTest, GoodLocalCopyIsServedWithoutTheRemote) {
  ConfigFixture f;
  Key key = Md5Key(kText);
  f.local->objects[key.ToHexString()] = kText;
  std::string out;
  EXPECT_EQ(ReadWhole(*f.handler, key, out).error, E_SUCCESS);
  EXPECT_EQ(out, kText);
  EXPECT_TRUE(f.remote->asked.empty());
}

TEST(ConfigHandlerTest, MissingOrBadLocalCopyIsFetchedCheckedAndStored) {
  for (bool present : {false, true}) {
    SCOPED_TRACE(present ? "bad local copy" : "no local copy");
    ConfigFixture f;
    Key key = Md5Key(kText);
    // "stale " replaces the first six characters, so the length stays the same and only the MD5
    // check can tell the copy is bad.
    if (present) f.local->objects[key.ToHexString()] = "stale " + kText.substr(6);
    f.remote->objects[key.ToHexString()] = kText;
    f.remote->corruptReads = 2;
    std::string out;
    QueryResult r = ReadWhole(*f.handler, key, out);
    EXPECT_EQ(r.error, E_SUCCESS);
    EXPECT_EQ(r.bytes, kText.size());
    EXPECT_EQ(r.size, kText.size());
    EXPECT_EQ(out, kText);
    EXPECT_EQ(f.local->objects[key.ToHexString()], kText);
    // Two corrupt reads and then the good one; the size query is not counted.
    EXPECT_EQ(f.remote->Reads(), 3);
    EXPECT_TRUE(f.remote->asked.back().flags & QF_REFETCH) << "re-reads ask for a refetch";
  }
}

TEST(ConfigHandlerTest, RemoteCopyThatStaysWrongAfterSixReadsIsRefused) {
  ConfigFixture f;
  Key key = Md5Key(kText);
  // The content does not hash to the key, and rereading cannot change that, so the handler uses up
  // its first read and all five repeats.
  f.remote->objects[key.ToHexString()] = "not it";
  std::string out;
  EXPECT_EQ(ReadWhole(*f.handler, key, out).error, E_INVALID_PANGOLINKEY);
  EXPECT_EQ(f.remote->Reads(), 6);
  EXPECT_TRUE(f.local->objects.find(key.ToHexString()) == f.local->objects.end()) << "nothing bad is stored";
}

// Both cases have an empty local store, and a good remote copy does not help: once because the
// flag forbids asking it, once because the handler was given no source.
TEST(ConfigHandlerTest, LocalOnlyOrNoSourceGivesNotAvailable) {
  ConfigFixture f;
  Key key = Md5Key(kText);
  f.remote->objects[key.ToHexString()] = kText;
  std::string out;
  EXPECT_EQ(ReadWhole(*f.handler, key, out, QF_LOCAL_ONLY).error, E_NOT_AVAILABLE);
  Corvanta::Lock::RefPtr<ConfigHandler> localOnly =
      Corvanta::Lock::RefPtr<ConfigHandler>::Adopt(CreateConfigHandler({f.local.Get(), nullptr}, nullptr));
  EXPECT_EQ(ReadWhole(*localOnly, key, out).error, E_NOT_AVAILABLE);
}

TEST(ConfigHandlerTest, PartOfAnObjectIsCutFromTheWholeAndSizeQueriesAskOnlyTheSize) {
  ConfigFixture f;
  Key key = Md5Key(kText);
  f.remote->objects[key.ToHexString()] = kText;
  // One byte more than the span and zero-filled, so the text is terminated when it is compared as
  // a string.
  char part[5] = {};
  QueryParams q;
  q.kind = QA_READ_DATA;
  q.key = key;
  q.span = {2, 4};
  q.data = part;
  QueryResult r = f.handler->Query(q);
  EXPECT_EQ(r.error, E_SUCCESS);
  EXPECT_EQ(r.bytes, 4u);
  EXPECT_EQ(std::string(part), kText.substr(2, 4));
  // Only "buil" was asked for, yet the whole object had to be fetched for the check and is what
  // gets stored.
  EXPECT_EQ(f.local->objects[key.ToHexString()], kText);

  ConfigFixture g;
  g.remote->objects[key.ToHexString()] = kText;
  QueryParams size;
  size.kind = QA_READ_MAXSIZE;
  size.key = key;
  // Skips the local lookup. A size query also returns before the storing step, so the local store
  // must not have seen a single query.
  size.flags = QF_SOURCE_FIRST;
  r = g.handler->Query(size);
  EXPECT_EQ(r.size, kText.size());
  EXPECT_TRUE(g.local->asked.empty());
}

TEST(ConfigHandlerTest, MissingStorageHandlerIsRefused) {
  test::LogCapture log;
  Error error = E_SUCCESS;
  EXPECT_EQ(CreateConfigHandler({}, &error), nullptr);
  EXPECT_EQ(error, E_INVALID_ARGUMENT);
  EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "ConfigHandler", "missing storage handler"));
}

TEST(FileHandlerTest, ReadsAnywhereWritesOnlyInSequence) {
  Corvanta::Lock::RefPtr<MemoryFile> file(new MemoryFile);
  Corvanta::Lock::RefPtr<FileHandler> handler(new FileHandler(file.Get(), Key(), 0));
  QueryParams w;
  w.kind = QA_WRITE_DATA;
  w.span = {0, 5};
  w.data = const_cast<char*>("hello");
  EXPECT_EQ(handler->Query(w).error, E_SUCCESS);
  // The first write left the file's position at 5, so offset 7 would leave a gap and is refused.
  // The next write, at 5, shows that the refusal did not move the position.
  w.span = {7, 5};
  EXPECT_EQ(handler->Query(w).error, E_INVALID_ARGUMENT) << "not at the file's position";
  w.span = {5, 6};
  w.data = const_cast<char*>(" world");
  EXPECT_EQ(handler->Query(w).error, E_SUCCESS);

  struct Case {
    const char* name;
    uint32_t kind;
    FileSpan span;
    bool buffer;
    uint64_t bytes, size;
    std::string text;
  };
  // The file now holds the 11 bytes of "hello world". Size is reported only when no data is asked
  // for: the "span" case requests both and expects size 0. A data read without a buffer still
  // counts its bytes, as "residency" shows with 11.
  const Case cases[] = {
      {"size only", QA_READ_MAXSIZE, {}, false, 0, 11, ""},
      {"to the end", QA_READ_DATA, {6, kSpanToEnd}, true, 5, 0, "world"},
      {"span", QA_READ_DATA | QA_READ_MAXSIZE, {1, 4}, true, 4, 0, "ello"},
      {"past the end", QA_READ_DATA, {20, kSpanToEnd}, true, 0, 0, ""},
      {"residency", QA_READ_DATA, {0, 11}, false, 11, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Zeroed for each case, so the text is terminated and a read of nothing compares equal to "".
    char out[16] = {};
    QueryParams q;
    q.kind = c.kind;
    q.span = c.span;
    q.data = c.buffer ? out : nullptr;
    QueryResult r = handler->Query(q);
    EXPECT_EQ(r.error, E_SUCCESS);
    EXPECT_EQ(r.bytes, c.bytes);
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(std::string(out), c.text);
  }
}

}  // namespace
}  // namespace kavo
