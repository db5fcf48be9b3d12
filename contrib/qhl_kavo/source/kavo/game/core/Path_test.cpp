/*
 * Checks Path values and the native path functions, mostly through tables of inputs with their
 * expected text, counts and validity. Two tests also draw random input from fixed seeds, so a
 * failure repeats. The replaced global new operators feed a counter, which tests read before and
 * after a stretch of code to see how often it went to the heap. Expected aborts run as death
 * tests, and expected log messages are read from a capture.
 */
#include "kavo/Path.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <sstream>
#include <string>

#include "base/log/crv/LogCore.h"
#include "kavo/testsupport/LogCapture.h"

// Counts heap allocations of the calling thread, to show that small paths
// stay inside the value.
namespace {
thread_local long gAllocations = 0;
}
void* operator new(size_t n) {
  ++gAllocations;
  // malloc(0) may return null, which would look like exhaustion here, so a zero size asks for one
  // byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  ++gAllocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The non-throwing forms too: the library pairs them with the deletes below
// (a temporary buffer of stable_sort, for one), and a mix with the default
// allocator is a mismatch.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  ++gAllocations;
  return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  ++gAllocations;
  return std::malloc(n ? n : 1);
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace kavo {
namespace {

// Spells each component's separator as one character by indexing "n/:" with its value, so it
// relies on none, slash and colon being 0, 1 and 2.
std::string Seps(const Path& p) {
  std::string s;
  for (uint32_t i = 0; i < p.ComponentCount(); ++i) s += "n/:"[p.GetSeparator(i)];
  return s;
}

// An invalid path must report zero components and format as empty text. Repeated separators fold
// into one, while a leading slash is an empty first component: "//a///b" holds "", "a" and "b".
// Escapes sit between # marks: "#41#42" decodes 41 to A and leaves 42 as plain text.
TEST(PathTest, ParseAndFormatTable) {
  struct Case {
    const char* text;
    bool valid;
    uint32_t count;
    const char* seps;
    const char* formatted;
  } cases[] = {
      {"a/b:c/", true, 3, "/:/", "a/b:c/"},
      {"//a///b", true, 3, "//n", "/a/b"},
      {"/", true, 1, "/", "/"},
      {"", true, 0, "", ""},
      {"a/:b", false, 0, "", ""},
      {"a:/b", false, 0, "", ""},
      {"x#2f#y", true, 1, "n", "x#2f#y"},
      {"##", true, 1, "n", ""},
      {"#41#42", true, 1, "n", "A42"},
      {"#23#", true, 1, "n", "#23#"},
      {"#zq", true, 1, "n", "zq"},
      {"#2F3a", true, 1, "n", "#2f3a#"},
      {"a::b", true, 2, ":n", "a:b"},
  };
  for (const auto& c : cases) {
    Path p(c.text);
    EXPECT_EQ(p.IsValid(), c.valid) << c.text;
    EXPECT_EQ(p.ComponentCount(), c.count) << c.text;
    if (c.valid) {
      EXPECT_EQ(Seps(p), c.seps) << c.text;
    }
    EXPECT_EQ(p.ToString(), c.formatted) << c.text;
  }
}

// 63 bytes is the longest component. One byte more makes the whole path invalid, and an invalid
// path is not equal even to itself.
TEST(PathTest, ComponentLengthLimits) {
  std::string c63(63, 'x'), c64(64, 'x');
  EXPECT_TRUE(Path(c63.c_str()).IsValid());
  Path bad(c64.c_str());
  EXPECT_FALSE(bad.IsValid());
  EXPECT_FALSE(bad == bad);
  EXPECT_EQ(bad.ToString(), "");
  // Escapes count as their decoded bytes.
  std::string escaped = std::string(62, 'x') + "#2f#";
  EXPECT_EQ(Path(escaped.c_str()).GetComponentLength(0), 63u);
}

// Builds paths from arbitrary bytes, which may include NUL, # and both separators, and expects the
// formatted text to parse back to an equal path.
TEST(PathTest, EscapedBytesRoundTrip) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    Path built;
    int n = 1 + rng() % 12;
    for (int i = 0; i < n; ++i) {
      PathComponent c;
      char bytes[63];
      int len = 1 + rng() % 20;
      for (int k = 0; k < len; ++k) bytes[k] = static_cast<char>(rng());
      // Inner components get separator 1 or 2, because + would fuse a component without one with
      // the next; only the last may have 0.
      c.Assign(bytes, len, i + 1 == n ? rng() % 3 : 1 + rng() % 2);
      built = built.IsEmpty() ? Path(c) : built + Path(c);
    }
    ASSERT_TRUE(built.IsValid());
    std::string text = built.ToString();
    Path back(text.c_str());
    EXPECT_TRUE(back == built) << text;
  }
}

// The / operator supplies a slash unless the left side already ends in a separator, so "a:" and
// "b" keep the colon. A colon followed by a leading slash is a conflict and gives an invalid path.
TEST(PathTest, JoinTable) {
  struct Case {
    const char* a;
    const char* b;
    const char* result;
    bool valid;
  } cases[] = {
      {"a", "b", "a/b", true}, {"a:", "/b", "", false}, {"a/", "/b", "a/b", true}, {"a", "/b", "a/b", true},
      {"a", "", "a/", true},   {"", "", "/", true},     {"", "b", "b", true},      {"a:", "b", "a:b", true},
  };
  for (const auto& c : cases) {
    Path r = Path(c.a) / Path(c.b);
    EXPECT_EQ(r.IsValid(), c.valid) << c.a << " / " << c.b;
    EXPECT_EQ(r.ToString(), c.result) << c.a << " / " << c.b;
  }
  EXPECT_FALSE((Path("a/:b") / Path("c")).IsValid());
}

// The + operator adds no separator: the last component on the left fuses with the first on the
// right unless a separator ends it, so "x/ab" + "cd/e" has 3 components, not 4.
TEST(PathTest, ConcatenateTable) {
  struct Case {
    const char* a;
    const char* b;
    const char* result;
    uint32_t count;
  } cases[] = {
      {"ab", "cd", "abcd", 1}, {"ab/", "cd", "ab/cd", 2}, {"x/ab", "cd/e", "x/abcd/e", 3},
      {"", "", "", 0},         {"ab", "", "ab", 1},       {"", "cd", "cd", 1},
  };
  for (const auto& c : cases) {
    Path r = Path(c.a) + Path(c.b);
    EXPECT_EQ(r.ToString(), c.result) << c.a << " + " << c.b;
    EXPECT_EQ(r.ComponentCount(), c.count) << c.a << " + " << c.b;
  }
  std::string a(40, 'a'), b(40, 'b');
  EXPECT_FALSE((Path(a.c_str()) + Path(b.c_str())).IsValid());
}

// A negative count means something different in each call: Head(-1) drops the last component,
// Tail(-2) drops the first two, and Slice(1, -1) runs to the end. Slice cuts an overlong count to
// what is there, but Head(4) on three components is invalid.
TEST(PathTest, SliceHeadTail) {
  Path p("a/b/c");
  EXPECT_EQ(p.Head(-1).ToString(), "a/b/");
  EXPECT_FALSE(p.Head(4).IsValid());
  EXPECT_TRUE(p.Head(0).IsEmpty());
  EXPECT_TRUE(p.Head(0).IsValid());
  EXPECT_EQ(p.Tail(2).ToString(), "b/c");
  EXPECT_EQ(p.Tail(-2).ToString(), "c");
  EXPECT_EQ(p.Slice(1, 1).ToString(), "b/");
  EXPECT_EQ(p.Slice(1, -1).ToString(), "b/c");
  EXPECT_EQ(p.Slice(1, 100).ToString(), "b/c");
  EXPECT_TRUE(p.Slice(3, 1).IsEmpty());
  EXPECT_DEATH(p.Slice(4, 1), "");
}

// A prefix need not end in a separator, as "a/b" shows, but one that is present must match: "a/b:"
// is no prefix of "a/b/c".
TEST(PathTest, ComparisonAndPrefix) {
  EXPECT_TRUE(Path("a/b") == Path("a/b"));
  EXPECT_FALSE(Path("a/b") == Path("a:b"));
  EXPECT_TRUE(Path("a") < Path("a/b"));
  EXPECT_TRUE(Path("a/b") < Path("a:b"));  // same bytes: the smaller separator first
  EXPECT_TRUE(Path("ab") < Path("b"));
  EXPECT_TRUE(Path("a") < Path("ab"));
  EXPECT_FALSE(Path("a/:") < Path("a"));
  EXPECT_TRUE(Path("a/b").IsPrefixOf(Path("a/b/c")));
  EXPECT_TRUE(Path("a/b/").IsPrefixOf(Path("a/b/c")));
  EXPECT_FALSE(Path("a/b:").IsPrefixOf(Path("a/b/c")));
  EXPECT_FALSE(Path("a/c").IsPrefixOf(Path("a/b/c")));
}

TEST(PathTest, QueriesOfKinds) {
  EXPECT_TRUE(Path("a/b").IsFilePath());
  EXPECT_FALSE(Path("a/b/").IsFilePath());
  EXPECT_TRUE(Path("").IsFilePath());
  EXPECT_FALSE(Path::MakeInvalid().IsFilePath());
  // An invalid path also reports IsEmpty, so IsEmpty alone does not tell it from a valid empty
  // one.
  EXPECT_TRUE(Path::MakeInvalid().IsEmpty());
  EXPECT_TRUE(Path("a:b/c").HasSeparator(kSeparatorColon));
  EXPECT_FALSE(Path("a/b:").HasSeparator(kSeparatorColon));
  Path p("a/b:c");
  p.ChangeSeparators(kSeparatorSlash);
  EXPECT_EQ(p.ToString(), "a/b/c");
  Path q("a/b/");
  q.ClearTrailingSeparator();
  EXPECT_EQ(q.ToString(), "a/b");
  // Counts matching bytes from offset 1: "bc" agrees, then the component ends, giving 2. Offset 3
  // is the end of "abc", so nothing can match.
  EXPECT_EQ(Path("abc/d").MatchComponent(0, 1, "bcx", 3), 2u);
  EXPECT_EQ(Path("abc/d").MatchComponent(0, 3, "x", 1), 0u);
}

// A wrong index or an overlong Assign aborts, unlike overlong text given to Path, which only
// yields an invalid value.
TEST(PathDeathTest, ComponentIndexOutOfBoundsAborts) {
  EXPECT_DEATH(Path("a").GetComponent(1), "");
  EXPECT_DEATH(Path::MakeInvalid().GetSeparator(0), "");
  EXPECT_DEATH(PathComponent().Assign(std::string(64, 'x').c_str(), 0), "");
}

// EXPECT_DEATH matches its pattern against the child's stderr, so this sink sends log text there.
void PrintToStderr(void*, int, const char* channel, const char* text) {
  std::fprintf(stderr, "[%s] %s\n", channel, text);
}

TEST(PathDeathTest, IndexErrorIsLoggedBeforeAbort) {
  EXPECT_DEATH(
      {
        crv::log::AddSink(nullptr, 0, nullptr, &PrintToStderr);
        Path("a").GetComponentLength(5);
      },
      "\\[Path\\].*path component index out of bounds");
}

// The piece left behind keeps the separator it was split at. When no separator fits, the path
// stays whole and the returned piece is empty.
TEST(PathTest, SplitMovesComponentsInline) {
  Path p("a/b/c/d/e/f/g/h/i/j:k");
  ASSERT_EQ(p.ComponentCount(), 11u);
  Path rest = p.SplitAtFirst(kSeparatorSlash);
  EXPECT_EQ(p.ToString(), "a/");
  EXPECT_EQ(rest.ToString(), "b/c/d/e/f/g/h/i/j:k");
  Path q("a/b/c/d/e/f/g/h/i/j:k");
  Path tail = q.SplitAtLast(kSeparatorSlash);
  EXPECT_EQ(q.ToString(), "a/b/c/d/e/f/g/h/i/");
  EXPECT_EQ(tail.ToString(), "j:k");
  Path none("a:b");
  EXPECT_TRUE(none.SplitAtFirst(kSeparatorSlash).IsEmpty());
  EXPECT_EQ(none.ToString(), "a:b");
  Path last("a/b/");
  EXPECT_EQ(last.SplitAtLast(kSeparatorSlash).ToString(), "b/");  // the final component never counts
}

// A fragment is start component, start byte, end component, end byte, with the end exclusive: {0,
// 1, 2, 1} of "ab/cd/ef" skips "a" and stops after "e". The end of that whole path is {3, 0}, the
// component count and byte 0.
TEST(PathTest, Fragments) {
  Path p("ab/cd/ef");
  PathFragment f{0, 1, 2, 1};
  ASSERT_TRUE(p.IsValidFragment(f));
  EXPECT_EQ(Path(p, f).ToString(), "b/cd/e");
  EXPECT_EQ(Path(p, PathFragment{1, 0, 1, 2}).ToString(), "cd");
  EXPECT_TRUE(Path(p, PathFragment{3, 0, 3, 0}).IsEmpty());
  EXPECT_FALSE(p.IsValidFragment({3, 1, 3, 1}));
  EXPECT_FALSE(p.IsValidFragment({2, 0, 1, 0}));
  EXPECT_FALSE(p.IsValidFragment({0, 3, 1, 0}));
  EXPECT_EQ(p.FragmentAfter(f), (PathFragment{2, 1, 3, 0}));
  EXPECT_EQ(p.MatchFragment(Path("ab/cx"), PathFragment{0, 0, 0, 0}), (PathFragment{0, 0, 1, 1}));
  // The later start and the earlier end win; ranges that only touch give a zero fragment.
  EXPECT_EQ((PathFragment{0, 0, 2, 0}).Intersect({1, 1, 3, 0}), (PathFragment{1, 1, 2, 0}));
  EXPECT_TRUE((PathFragment{0, 0, 1, 0}).Intersect({1, 0, 2, 0}).IsZero());
  EXPECT_DEATH(Path(p, PathFragment{0, 9, 1, 0}), "");

  Path a("x/y");
  PathFragment appended = a.AppendFragment(Path("z/w"));
  EXPECT_EQ(a.ToString(), "x/yz/w");
  // "z" fuses onto "y", so the new part starts at byte 1 of component 1.
  EXPECT_EQ(appended, (PathFragment{1, 1, 3, 0}));
  EXPECT_EQ(Path(a, appended).ToString(), "z/w");

  std::ostringstream s;
  s << appended;
  EXPECT_EQ(s.str(), "PathFragment { 1, 1, 3, 0 }");
}

// A piece can be removed from the start or the end of the path, while the middle "cd/" at {1, 0,
// 2, 0} is refused unless the range is empty. A position outside the path is refused too, and a
// refusal leaves the path invalid.
TEST(PathTest, RemoveFragment) {
  struct Case {
    const char* path;
    PathFragment f;
    bool ok;
    const char* result;
  } cases[] = {
      {"ab/cd/ef", {0, 0, 3, 0}, true, ""},    {"ab/cd/ef", {0, 0, 1, 1}, true, "d/ef"},
      {"ab/cd/ef", {1, 0, 3, 0}, true, "ab/"}, {"ab/cd/ef", {1, 1, 3, 0}, true, "ab/c"},
      {"ab/cd/ef", {1, 0, 2, 0}, false, ""},   {"ab/cd/ef", {1, 1, 1, 1}, true, "ab/cd/ef"},
      {"ab/cd/ef", {0, 5, 1, 0}, false, ""},
  };
  for (const auto& c : cases) {
    Path p(c.path);
    EXPECT_EQ(p.RemoveFragment(c.f), c.ok) << c.f;
    EXPECT_EQ(p.IsValid(), c.ok) << c.f;
    EXPECT_EQ(p.ToString(), c.result) << c.f;
  }
}

// Format returns the full length without the NUL whatever the buffer size, so a first call with
// null measures. With size 3, "a#2" is written and the fourth byte stays X.
TEST(PathTest, FormatMeasuresThenWrites) {
  Path p("a#2f#b/c");
  uint32_t n = p.Format(nullptr, 0);
  EXPECT_EQ(n, 8u);
  char small[4] = {'X', 'X', 'X', 'X'};
  EXPECT_EQ(p.Format(small, 3), 8u);
  EXPECT_EQ(std::string(small, 4), "a#2X");  // no NUL when it does not fit
  char exact[9];
  p.Format(exact, sizeof exact);
  EXPECT_STREQ(exact, "a#2f#b/c");
}

TEST(PathTest, LargePathsCopyAndMove) {
  std::string text;
  for (int i = 0; i < 20; ++i) text += "component" + std::to_string(i) + "/";
  Path p(text.c_str());
  ASSERT_EQ(p.ComponentCount(), 20u);
  Path copy = p;
  EXPECT_TRUE(copy == p);
  Path moved = std::move(copy);
  EXPECT_TRUE(moved == p);
  EXPECT_TRUE(copy.IsEmpty());
  EXPECT_EQ(moved.ToString(), text);
  Path joined = p / Path("x");
  EXPECT_EQ(joined.ComponentCount(), 21u);
  // Joining onto an empty path takes the right side over without copying.
  Path empty, donor = p;
  // Copying p into donor has already allocated by this point, so only the two joins are counted.
  long before = gAllocations;
  Path taken = empty / std::move(donor);
  Path takenAgain = Path() / std::move(taken);
  EXPECT_EQ(gAllocations - before, 0);
  EXPECT_TRUE(takenAgain == p);
  EXPECT_EQ(joined.ToString(), text + "x");
}

TEST(PathTest, SmallPathsDoNotAllocate) {
  const char* text = "abcdefgh/ijklmnop/q/r/s/t/u/v";  // 8 components, under 64 bytes
  long before = gAllocations;
  {
    Path p(text);
    char buffer[65];
    p.Format(buffer, sizeof buffer);
    Path copy = p;
    Path moved = std::move(copy);
    Path head = moved.Head(4);
    Path joined = head / Path("w");
    ASSERT_EQ(p.ComponentCount(), 8u);
  }
  EXPECT_EQ(gAllocations - before, 0);
  // The slash gives components of 30 and 39 bytes, both within the limit of 63, so only the total
  // length forces the text onto the heap.
  std::string big(70, 'a');
  big[30] = '/';
  before = gAllocations;
  { Path p(big.c_str()); }
  EXPECT_EQ(gAllocations - before, 1);  // the text only
}

// A null out means the call must fail. "a/../../c" with parents allowed keeps the one ".." that
// has nothing left to cancel, while "/.." fails either way, since nothing lies above the root.
TEST(PathOpsTest, NormalizeTable) {
  struct Case {
    const char* in;
    bool allowParent;
    const char* out;
  } cases[] = {
      {"a\\b\\..\\c", false, "a/c"}, {"./a/./b/", false, "a/b"},  {"a/..", false, ""},
      {"/..", false, nullptr},       {"/..", true, nullptr},      {"../x", true, "../x"},
      {"../x", false, nullptr},      {"/.", false, "/"},          {"a//b///c", false, "a/b/c"},
      {"//a", false, "/a"},          {"a/b/../../c", false, "c"}, {"a/../../c", true, "../c"},
      {"/a/b/.", false, "/a/b"},     {"x/./././y", false, "x/y"},
  };
  for (const auto& c : cases) {
    char buf[64];
    std::strcpy(buf, c.in);
    char* r = NormalizePath(buf, c.allowParent);
    if (!c.out) {
      EXPECT_EQ(r, nullptr) << c.in;
    } else {
      ASSERT_NE(r, nullptr) << c.in;
      EXPECT_STREQ(r, c.out) << c.in;
    }
  }
  EXPECT_EQ(NormalizePath(nullptr, true), nullptr);
}

// The message is read only for rows that must fail. "/a/../.." first shrinks to "/..", which fails
// even though a base may begin with "..", and the log shows the base as given.
TEST(PathOpsTest, JoinTable) {
  struct Case {
    const char* base;
    const char* rel;
    const char* out;
    const char* message;
  } cases[] = {
      {"/base/", "x/../y", "/base/y", nullptr},
      {"/base", "../y", nullptr, "path normalization failed: "},
      {"/base", "/y", nullptr, "path is not absolute path: /y"},
      {"/base", "\\y", nullptr, "path is not absolute path: \\y"},
      {"", "x", "x", nullptr},
      {"/", "x", "/x", nullptr},
      {"/base", "", "/base", nullptr},
      {"/a/../..", "x", nullptr, "basepath normalization failed: /a/../.."},
      {"/base", "x/", "/base/x", nullptr},
      {"/base", "x\\..\\..\\y", nullptr, "path normalization failed: "},
      {"rel", "a/b/..", "rel/a", nullptr},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    char buf[kMaxNativePath + 1];
    char* r = JoinPath(buf, c.base, c.rel);
    if (!c.out) {
      EXPECT_EQ(r, nullptr) << c.base << " + " << c.rel;
      EXPECT_TRUE(log.Contains(c.message)) << c.base << " + " << c.rel;
    } else {
      ASSERT_NE(r, nullptr) << c.base << " + " << c.rel;
      EXPECT_STREQ(r, c.out);
    }
  }
}

TEST(PathOpsTest, JoinRefusesTooLong) {
  test::LogCapture log;
  std::string base(1000, 'b'), rel(22, 'r');
  char buf[kMaxNativePath + 1];
  EXPECT_NE(JoinPath(buf, base.c_str(), rel.c_str()), nullptr);  // 1000 + "/" + 22 + NUL = 1024
  rel += "r";
  EXPECT_EQ(JoinPath(buf, base.c_str(), rel.c_str()), nullptr);
  EXPECT_TRUE(log.Contains("Maximum path length exceeded: 1025 > 1024"));
}

// Whatever the relative part holds, the join stays at or below the base.
TEST(PathOpsTest, JoinNeverLeavesBase) {
  std::mt19937 rng(12345);
  // The join decodes nothing, so "#2e" and "%2e" are plain names. "\0z" appends nothing, as +=
  // stops at the NUL.
  const char* pieces[] = {"..", ".", "/", "\\", "a", "b", "..\\", "../", "//", "#2e", "%2e", "x..", "..x", "\0z"};
  const char* bases[] = {"/base", "/base/", "base", "/", "", "/a/b/../c", "./d"};
  int joined = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string rel;
    int n = 1 + rng() % 8;
    for (int i = 0; i < n; ++i) rel += pieces[rng() % std::size(pieces)];
    const char* base = bases[rng() % std::size(bases)];
    char normBase[kMaxNativePath + 1];
    std::strcpy(normBase, base);
    ASSERT_NE(NormalizePath(normBase, true), nullptr);
    char buf[kMaxNativePath + 1];
    char* r = JoinPath(buf, base, rel.c_str());
    // A refusal is an accepted outcome; the count checked at the end keeps the test from passing
    // on refusals alone.
    if (!r) continue;
    ++joined;
    std::string out = r, b = normBase;
    ASSERT_EQ(out.compare(0, b.size(), b), 0) << base << " + " << rel << " -> " << out;
    std::string rest = out.substr(b.size());
    // A bare prefix match would let "/base" accept "/basement", so what follows must start a new
    // segment. An empty or root base leaves no slash to expect.
    ASSERT_TRUE(rest.empty() || rest[0] == '/' || b.empty() || b == "/") << base << " + " << rel << " -> " << out;
    std::stringstream segs(rest);
    for (std::string seg; std::getline(segs, seg, '/');) ASSERT_NE(seg, "..") << base << " + " << rel << " -> " << out;
  }
  EXPECT_GT(joined, 500);
}

}  // namespace
}  // namespace kavo
