/*
 * Checks URL through its public interface: how text splits into components, how a mask selects
 * what is written back, and how URLs combine, grow, copy and move. Many tests build a URL from
 * text or components, apply one operation and compare the formatted text, which tells an absent
 * path or query from an empty one. Parse and format cases are tables fed to parameterized
 * fixtures; the remaining tests stand alone and can run in any order.
 */
#include "contrib/qhl_url/URL.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace qhl {
namespace {

// Null means absent, and absent differs from empty.
struct Expected {
  const char* scheme;
  const char* user;
  const char* host;
  // A number has no null, so 0 stands for an absent port.
  uint32_t port;
  const char* path;
  const char* query;
  const char* fragment;
};

// Returns void because ASSERT_NE needs that. A failed assertion leaves only this helper, so the
// caller still checks the remaining components. The message that prints `actual` is evaluated only
// on failure, when the pointer is known not to be null.
void ExpectComponent(const char* name, const char* actual, const char* expected) {
  if (!expected) {
    EXPECT_EQ(actual, nullptr) << name << " should be absent, is '" << actual << "'";
  } else {
    ASSERT_NE(actual, nullptr) << name << " should be '" << expected << "'";
    EXPECT_STREQ(actual, expected) << name;
  }
}

// Rows with `valid` false leave `parts` and `formatted` blank, since the test returns before it
// reads them.
struct ParseCase {
  const char* text;
  bool valid;
  Expected parts;
  const char* formatted;  // mask 127
};

class UrlParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UrlParseTest, ParsesIntoComponentsAndFormatsBack) {
  const ParseCase& c = GetParam();
  URL url = URL::FromCString(c.text);
  // Ends the case on a mismatch, so a text that wrongly failed to parse is not reported again for
  // every component.
  ASSERT_EQ(url.IsValid(), c.valid) << c.text;
  if (!c.valid) {
    EXPECT_EQ(url.Host(), nullptr);
    EXPECT_EQ(url.Port(), 0u);
    return;
  }
  ExpectComponent("scheme", url.Scheme(), c.parts.scheme);
  ExpectComponent("user", url.User(), c.parts.user);
  ExpectComponent("host", url.Host(), c.parts.host);
  EXPECT_EQ(url.Port(), c.parts.port);
  ExpectComponent("path", url.Path(), c.parts.path);
  ExpectComponent("query", url.Query(), c.parts.query);
  ExpectComponent("fragment", url.Fragment(), c.parts.fragment);
  // Need not equal the input: "a:80" comes back as "//a:80", and the decoded slash of "a%2Fb"
  // comes back as a plain "/".
  EXPECT_EQ(url.ToString(), c.formatted);
}

// Keeps the table rows short; a typed null pointer, used for absent components in the later tests
// too.
const char* const N = nullptr;

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlParseTest,
    ::testing::Values(
        ParseCase{"http://a/", true, {"http", N, "a", 0, "", N, N}, "http://a/"},
        ParseCase{"http://a", true, {"http", N, "a", 0, N, N, N}, "http://a"},
        ParseCase{"a:80", true, {N, N, "a", 80, N, N, N}, "//a:80"},
        ParseCase{"a:8080/x", true, {N, N, "a", 8080, "x", N, N}, "//a:8080/x"},
        ParseCase{"a:0", true, {"a", N, "0", 0, N, N, N}, "a://0"}, ParseCase{"http://a:0/", false, {}, ""},
        ParseCase{"http://a:65536/", false, {}, ""}, ParseCase{"http://a:/", false, {}, ""},
        ParseCase{"http://a:80x/y", true, {"http", N, "a", 80, "x/y", N, N}, "http://a:80/x/y"},
        ParseCase{"host/path", true, {N, N, "host", 0, "path", N, N}, "//host/path"},
        ParseCase{"host", true, {N, N, "host", 0, N, N, N}, "//host"},
        ParseCase{"/path", true, {N, N, N, 0, "path", N, N}, "/path"},
        ParseCase{"file:/path", true, {"file", N, N, 0, "path", N, N}, "file:/path"},
        ParseCase{"http://[::1]:8080/x", true, {"http", N, "::1", 8080, "x", N, N}, "http://[::1]:8080/x"},
        ParseCase{"http://user:pw@h/", true, {"http", "user:pw", "h", 0, "", N, N}, "http://user:pw@h/"},
        ParseCase{"http://h/a@b", true, {"http", N, "h", 0, "a@b", N, N}, "http://h/a%40b"},
        ParseCase{"http://h/a%2Fb", true, {"http", N, "h", 0, "a/b", N, N}, "http://h/a/b"},
        ParseCase{"http://h/a%zz", false, {}, ""},
        // A query keeps its delimiters and escapes as they stand, and may hold "/" and "?".
        ParseCase{"http://h/p?x=1/2", true, {"http", N, "h", 0, "p", "x=1/2", N}, "http://h/p?x=1/2"},
        ParseCase{"http://h/p?a=1&b=2", true, {"http", N, "h", 0, "p", "a=1&b=2", N}, "http://h/p?a=1&b=2"},
        ParseCase{"http://h/p?a=%26&b=%3D", true, {"http", N, "h", 0, "p", "a=%26&b=%3D", N}, "http://h/p?a=%26&b=%3D"},
        ParseCase{"http://h/p?next=/x?y=1;z,w:v@u!$'()*+",
                  true,
                  {"http", N, "h", 0, "p", "next=/x?y=1;z,w:v@u!$'()*+", N},
                  "http://h/p?next=/x?y=1;z,w:v@u!$'()*+"},
        ParseCase{"http://h/p?a b", true, {"http", N, "h", 0, "p", "a b", N}, "http://h/p?a%20b"},
        ParseCase{"http://h/p?a=%zz", false, {}, ""}, ParseCase{"http://h/p?a^b", false, {}, ""},
        ParseCase{"http://h/p?#", true, {"http", N, "h", 0, "p", "", ""}, "http://h/p?#"},
        ParseCase{"http://h/p#x y", true, {"http", N, "h", 0, "p", N, "x y"}, "http://h/p#x%20y"},
        ParseCase{" \t\nhttp://h/p ", true, {"http", N, "h", 0, "p ", N, N}, "http://h/p%20"},
        ParseCase{"http://h//", true, {"http", N, "h", 0, "", N, N}, "http://h/"},
        ParseCase{"http://a^b/", false, {}, ""},
        ParseCase{"http://h/%00x", true, {"http", N, "h", 0, "", N, N}, "http://h/"},
        // After "//" a numeric host is a host, not a port.
        ParseCase{"http://80/", true, {"http", N, "80", 0, "", N, N}, "http://80/"}));

struct FormatCase {
  uint32_t mask;
  const char* expected;
};

class UrlFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(UrlFormatTest, MaskSelectsComponents) {
  // Has all seven components, so that leaving out a bit shows in the text.
  URL url = URL::FromCString("http://user@host:8080/p/q?x=1#f");
  ASSERT_TRUE(url.IsValid());
  EXPECT_EQ(url.ToString(GetParam().mask), GetParam().expected);
}

// The masks are sums of component bits: 63 is 127 without the fragment (64), 48 is path 16 plus
// query 32, and 268 is host 4 plus port 8 plus 256, which drops the "//" that plain 4 writes.
INSTANTIATE_TEST_SUITE_P(Masks, UrlFormatTest,
                         ::testing::Values(FormatCase{127, "http://user@host:8080/p/q?x=1#f"},
                                           FormatCase{63, "http://user@host:8080/p/q?x=1"}, FormatCase{48, "/p/q?x=1"},
                                           FormatCase{268, "host:8080"}, FormatCase{13, "http://host:8080"},
                                           FormatCase{15, "http://user@host:8080"}, FormatCase{4, "//host"}));

// With port 0 the colon goes too, although the mask selects the port.
TEST(UrlTest, HostHeaderWithoutPortIsTheHostAlone) {
  EXPECT_EQ(URL::FromCString("http://h/x").ToString(URL::HOST_HEADER), "h");
}

TEST(UrlTest, FormatMeasuresAndNeverWritesPastTheCapacity) {
  URL url = URL::FromCString("http://host/path");
  size_t length = url.Format(nullptr, 0, URL::ALL);
  EXPECT_EQ(length, 16u);
  char small[8];
  // The filler makes a write beyond the stated capacity of 4 visible in small[4].
  std::memset(small, 'X', sizeof small);
  EXPECT_EQ(url.Format(small, 4, URL::ALL), 16u);
  // Built with an explicit length, because a cut text has no terminator.
  EXPECT_EQ(std::string(small, 4), "http");
  EXPECT_EQ(small[4], 'X');
  // The 16 bytes of text plus the terminator, the smallest buffer that holds both.
  char exact[17];
  url.Format(exact, sizeof exact, URL::ALL);
  EXPECT_STREQ(exact, "http://host/path");
}

struct CombineCase {
  URL a;
  URL b;
  bool valid;
  const char* expected;
};

// Conflicts are exact: "http" against "HTTP" empties the result, just as port 80 against 81 does.
// Paths meet at a single slash however many the first one ends with. FromPath("//") drops one
// slash and keeps "/", which then adds nothing before "c". Queries join with "&" after a leading
// "?" of the second is dropped, so a present but empty first query gives "?&y=2", while a lone "?"
// adds nothing.
TEST(UrlTest, CombineFillsInJoinsAndRefusesConflicts) {
  const CombineCase cases[] = {
      {URL::FromCString("http://h:80"), URL::FromPath("/p/q"), true, "http://h:80/p/q"},
      {URL::FromComponents("http", N, "h", 0, N, N, N), URL::FromComponents("HTTP", N, N, 0, N, N, N), false, ""},
      {URL::FromComponents(N, N, "h", 80, N, N, N), URL::FromComponents(N, N, N, 81, N, N, N), false, ""},
      {URL::FromPath("a/b//"), URL::FromPath("c"), true, "/a/b/c"},
      {URL::FromPath("//"), URL::FromPath("c"), true, "/c"},
      {URL::FromComponents(N, N, N, 0, N, "x=1", N), URL::FromComponents(N, N, N, 0, N, "?y=2", N), true, "?x=1&y=2"},
      {URL::FromComponents(N, N, N, 0, N, "", N), URL::FromComponents(N, N, N, 0, N, "y=2", N), true, "?&y=2"},
      {URL::FromComponents(N, N, N, 0, N, "x=1", N), URL::FromComponents(N, N, N, 0, N, "?", N), true, "?x=1"},
  };
  for (const CombineCase& c : cases) {
    URL combined = URL::Combined(c.a, c.b);
    EXPECT_EQ(combined.IsValid(), c.valid) << c.a.ToString() << " + " << c.b.ToString();
    if (c.valid) {
      EXPECT_EQ(combined.ToString(), c.expected);
    }
  }
}

// Slashes on both sides of the joint collapse into one. A segment of slashes alone, or a null one,
// leaves the URL as it was.
TEST(UrlTest, AppendPathAddsOneSeparator) {
  struct Case {
    const char* base;
    const char* segment;
    const char* expected;
  } cases[] = {
      {"http://h", "x", "http://h/x"},  {"http://h/a", "b", "http://h/a/b"}, {"http://h/a/", "/b", "http://h/a/b"},
      {"http://h/", "b", "http://h/b"}, {"http://h/a", "///", "http://h/a"}, {"http://h/a", nullptr, "http://h/a"},
  };
  for (const Case& c : cases) {
    URL url = URL::FromCString(c.base);
    url.AppendPath(c.segment);
    EXPECT_EQ(url.ToString(), c.expected) << c.base << " + " << (c.segment ? c.segment : "(null)");
  }
  // The base path is kept and extended. This differs from the way a browser resolves a relative
  // link, which would replace "v1".
  EXPECT_EQ(URL::FromRelative(URL::FromCString("http://h/v1"), "data/x").ToString(), "http://h/v1/data/x");
}

TEST(UrlTest, QueryLookupMatchesWholeNames) {
  URL url = URL::FromCString("http://h/?fallback=1&maxhosts=12abc&max&empty=");
  // Starts at a value no lookup below should give, so a result that was not written would show.
  int value = -1;
  EXPECT_TRUE(url.GetQueryInt("maxhosts", &value, 7));
  EXPECT_EQ(value, 12);
  EXPECT_TRUE(url.GetQueryInt("fallback", &value, 7));
  EXPECT_EQ(value, 1);
  EXPECT_TRUE(url.GetQueryInt("empty", &value, 7));
  EXPECT_EQ(value, 7);
  // The bare item "max" exists without a value and gives the default. "maxhosts" stands before it
  // in the query, so a match on the beginning of a name would give 12 instead.
  EXPECT_TRUE(url.GetQueryInt("max", &value, 9));
  EXPECT_EQ(value, 9);
  EXPECT_FALSE(url.GetQueryInt("maxhost", &value, 0));
  EXPECT_FALSE(URL::FromCString("http://h/?maxhosts=3").GetQueryInt("max", &value, 0));
  url.ClearQuery();
  // The "?" goes with the query; the final "/" stays because the path is empty, not absent.
  EXPECT_EQ(url.ToString(), "http://h/");
}

TEST(UrlTest, ComponentsUpTo128BytesStayInline) {
  // Observable through moves: an inline source is copied, a heap source hands
  // its block over and is left empty.
  std::string inlinePath(127, 'p');  // 127 + NUL = 128 bytes
  URL a = URL::FromComponents(N, N, N, 0, inlinePath.c_str(), N, N);
  URL movedInline = std::move(a);
  // Reads the moved-from object on purpose: inline bytes cannot be handed over, so the source
  // keeps its components.
  EXPECT_TRUE(a.IsValid());
  EXPECT_EQ(movedInline.Path(), inlinePath);

  std::string heapPath(128, 'p');  // 129 bytes
  URL b = URL::FromComponents(N, N, N, 0, heapPath.c_str(), N, N);
  URL movedHeap = std::move(b);
  EXPECT_FALSE(b.IsValid());
  EXPECT_EQ(movedHeap.Path(), heapPath);

  URL copy = movedHeap;
  EXPECT_TRUE(copy.Equals(movedHeap));
  // Compares addresses, not text, as EXPECT_NE does for char pointers.
  EXPECT_NE(copy.Path(), movedHeap.Path());  // its own storage
}

TEST(UrlTest, EmptyUrlsCopyAsEmptyAndValidityFollowsStorage) {
  URL empty;
  EXPECT_FALSE(empty.IsValid());
  URL copy = empty;
  EXPECT_FALSE(copy.IsValid());
  // Valid without a single component, since validity only says that storage exists.
  EXPECT_TRUE(URL::FromComponents(N, N, N, 0, N, N, N).IsValid());
  URL parsed = URL::FromCString("http://h/");
  parsed = empty;
  EXPECT_FALSE(parsed.IsValid());
  // Assigning an empty URL must also drop the old component pointers, not just the validity.
  EXPECT_EQ(parsed.Scheme(), nullptr);
}

TEST(UrlTest, EqualsTellsAbsentFromEmpty) {
  EXPECT_FALSE(URL::FromCString("http://a/").Equals(URL::FromCString("http://a")));
  EXPECT_TRUE(URL::FromCString("http://a/x").Equals(URL::FromComponents("http", N, "a", 0, "x", N, N)));
  EXPECT_FALSE(URL::FromCString("http://a/x").Equals(URL::FromCString("http://A/x")));
}

TEST(UrlTest, CopyComponentsKeepsTheSelectedOnes) {
  URL url = URL::FromCString("https://u@h:443/p?q#f");
  // SERVER is 13, without the user bit 2, so "u@" disappears while the port stays.
  EXPECT_EQ(URL::CopyComponents(url, URL::SERVER).ToString(), "https://h:443");
  EXPECT_EQ(URL::CopyComponents(url, URL::RESOURCE).ToString(), "/p?q");
}

}  // namespace
}  // namespace qhl
