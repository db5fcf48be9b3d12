/*
 * Checks the head functions first on raw text, then the framing that HTTPResponseHeader derives
 * from whole heads, and last the coding and status names. Most tests walk a table of inputs with
 * expected results, and the failing text is printed so that a broken row can be found. Tests of
 * whole headers go through ParseHead, which measures the head before parsing it, the same order
 * the class expects of its callers.
 */
#include "qhl_dl2/http/HTTPResponseHeader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

#include "qhl_dl2/http/HTTPHead.h"
#include "qhl_dl2/http/HTTPStatus.h"

namespace qhl {
namespace {

// Equals HTTPResponseHeader::kUnknown, the value of a length or total that the head does not give.
constexpr uint64_t kAll = UINT64_MAX;

// An incomplete or rejected head gives a default header, so its status is 0 just as when Parse
// itself refuses the fields.
HTTPResponseHeader ParseHead(const std::string& head) {
  ptrdiff_t length = HTTPHeadLength(head.data(), head.size());
  if (length <= 0) return HTTPResponseHeader();
  return HTTPResponseHeader::Parse(head.data(), static_cast<size_t>(length));
}

// The expected end is the offset just past the blank line: 17 bytes of status line, 6 of field and
// 2 of blank line make 25. Line ends may be mixed within one head, and 0 means the blank line has
// not fully arrived, even when just its final LF is missing.
TEST(HTTPHead, FindsTheEndOfCrLfAndLfOnlyHeads) {
  struct Case {
    std::string bytes;
    size_t end;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody", 25}, {"HTTP/1.1 200 OK\nA: b\n\nbody", 22},
      {"HTTP/1.1 200 OK\nA: b\r\n\r\n", 24},       {"HTTP/1.1 200 OK\r\nA: b\r\n", 0},
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(FindHTTPHeadEnd(c.bytes.data(), c.bytes.size()), c.end) << c.bytes;
}

// Separates the two answers a reader must tell apart: 0 asks for more bytes, -1 means that more
// bytes cannot help.
TEST(HTTPHead, HeadLengthRejectsBadStatusLinesAndOversizedHeads) {
  std::string bad = "HTTP/1.1 600 Nope\r\n\r\n";
  EXPECT_EQ(HTTPHeadLength(bad.data(), bad.size()), -1);
  std::string partial = "HTTP/1.1 200 OK\r\nA: b\r\n";
  EXPECT_EQ(HTTPHeadLength(partial.data(), partial.size()), 0);
  // A head that never ends must not make the caller buffer without bound.
  std::string huge = "HTTP/1.1 200 OK\r\nX: " + std::string(kHTTPMaxHeadSize, 'x');
  // The text before the x's is 20 bytes, so the whole string is 20 over the limit and the
  // shortened one 80 under it. Only the shortened one may still wait for more.
  EXPECT_EQ(HTTPHeadLength(huge.data(), huge.size() - 100), 0);
  EXPECT_EQ(HTTPHeadLength(huge.data(), huge.size()), -1);
  // Here the blank line is present but lies beyond the limit, so a complete head is refused as
  // well.
  std::string late = "HTTP/1.1 200 OK\r\nX: " + std::string(kHTTPMaxHeadSize, 'x') + "\r\n\r\n";
  EXPECT_EQ(HTTPHeadLength(late.data(), late.size()), -1);
}

// The returned length counts the line end, so "HTTP/1.1 200" with CR LF gives 14 and the bytes XYZ
// after it are not touched. The reason text may be absent, several spaces may precede the code,
// and codes outside 100 to 599 fail. A line cut after its CR is invalid too.
TEST(HTTPHead, StatusLine) {
  struct Case {
    std::string line;
    size_t length;  // 0: invalid
    uint32_t major = 0, minor = 0, status = 0;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", 17, 1, 1, 200},
      {"HTTP/1.1 200\r\nXYZ", 14, 1, 1, 200},
      {"HTTP/1.0   404 Not Found\n", 25, 1, 0, 404},
      {"HTTP/12.34 599 x\r\n", 18, 12, 34, 599},
      {"HTTP/1.1 099 Low\r\n", 0},
      {"HTTP/1.1 600 High\r\n", 0},
      {"HTTP/1.1 200\r\n"s.substr(0, 13), 0},
      {"HTTX/1.1 200 OK\r\n", 0},
      {"HTTP/.1 200 OK\r\n\r\n", 0},
      {"HTTP/1. 200 OK\r\n\r\n", 0},
      {"HTTP/1.1200 OK\r\n\r\n", 0},
      {"HTTP/1.1 20x OK\r\n\r\n", 0},
      {"HTTP/1.1 200 OK no line end", 0},
  };
  for (const auto& c : cases) {
    // 77 is a marker that no valid row expects, which shows whether a failed parse wrote to its
    // outputs.
    uint32_t major = 77, minor = 77, status = 77;
    EXPECT_EQ(ParseHTTPStatusLine(c.line.data(), c.line.size(), &major, &minor, &status), c.length) << c.line;
    if (c.length) {
      EXPECT_EQ(major, c.major);
      EXPECT_EQ(minor, c.minor);
      EXPECT_EQ(status, c.status);
    } else {
      EXPECT_EQ(status, 77u) << "outputs written on failure";
    }
  }
}

// A line that starts with a space or tab continues the one before it, and the fold shrinks to a
// single space. Blanks at the end of a line go away, and an empty field is found as an empty
// string, unlike a missing one, which gives null.
TEST(HTTPHead, UnfoldsContinuationsAndTrimsLines) {
  std::string head = "HTTP/1.1 200 OK\r\nA: one  \r\nB: two\r\n\tthree\r\n  four\r\nC:\r\n\r\n";
  std::vector<char> block(head.begin(), head.end());
  // Gives the same two spare bytes that HTTPResponseHeader::Parse allocates.
  block.resize(head.size() + 2);
  size_t length = UnfoldHTTPHeaders(block.data(), head.size());
  // The length 45 is passed because the text holds nulls: 16 bytes of status line, 7 for A, 18 for
  // B, 3 for C and a closing null. Without it the string would stop at the first null.
  EXPECT_EQ(std::string(block.data(), length), std::string("HTTP/1.1 200 OK\0A: one\0B: two three four\0C:\0\0", 45));
  EXPECT_STREQ(FindHTTPHeader(block.data(), length, "A", 0), "one");
  EXPECT_STREQ(FindHTTPHeader(block.data(), length, "b", 0), "two three four");
  EXPECT_STREQ(FindHTTPHeader(block.data(), length, "C", 0), "");
  EXPECT_EQ(FindHTTPHeader(block.data(), length, "D", 0), nullptr);
}

// The index counts only fields whose whole name matches, so X-TwiceMore is not a third X-Twice. A
// blank before the colon does not belong to the name.
TEST(HTTPHead, LookupIgnoresCaseAndCountsOccurrences) {
  std::string head = "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nX-Twice :a\r\nx-twice: b\r\nX-TwiceMore: c\r\n\r\n";
  HTTPResponseHeader header = ParseHead(head);
  ASSERT_EQ(header.Status(), 200u);
  EXPECT_STREQ(header.FindHeader("Content-Length"), "5");
  EXPECT_STREQ(header.FindHeader("X-Twice", 0), "a");
  EXPECT_STREQ(header.FindHeader("X-Twice", 1), "b");
  EXPECT_EQ(header.FindHeader("X-Twice", 2), nullptr);
}

TEST(HTTPHead, ContentRange) {
  struct Case {
    const char* value;
    bool ok;
    uint64_t first = 0, last = 0, total = 0;
  } cases[] = {
      {"bytes 0-99/1000", true, 0, 99, 1000},
      {"  bytes  5 - 9 / * ", true, 5, 9, kAll},
      {"Bytes 0-0/1", true, 0, 0, 1},
      {"bytes */1000", false},
      {"bytes 0-99", false},
      {"bytes 0-99/", false},
      {"bytes0-99/100", false},
      {"items 0-99/100", false},
      {"bytes 0-99/100 x", false},
      {"bytes -99/100", false},
      {"bytes 0-99999999999999999999/100", false},
  };
  for (const auto& c : cases) {
    uint64_t first = 0, last = 0, total = 0;
    EXPECT_EQ(ParseHTTPContentRange(c.value, &first, &last, &total), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(first, c.first);
      EXPECT_EQ(last, c.last);
      EXPECT_EQ(total, c.total);
    }
  }
}

// Tokens are compared whole and without regard to case, so "closed" is not "close". Null is
// accepted, which lets a caller pass the result of a failed lookup directly.
TEST(HTTPHead, ConnectionTokens) {
  EXPECT_TRUE(HTTPConnectionHasToken("close", "close"));
  EXPECT_TRUE(HTTPConnectionHasToken("CLOSE", "close"));
  EXPECT_TRUE(HTTPConnectionHasToken("Keep-Alive, TE", "keep-alive"));
  EXPECT_TRUE(HTTPConnectionHasToken("TE ,close", "close"));
  EXPECT_FALSE(HTTPConnectionHasToken("closed", "close"));
  EXPECT_FALSE(HTTPConnectionHasToken("", "close"));
  EXPECT_FALSE(HTTPConnectionHasToken(nullptr, "close"));
}

// Each row gives the fields, the status code and the framing wanted. For 206 the length comes from
// Content-Range and not from Content-Length; for 200 the total equals the length; for other codes
// with a body the total is 0. Rows marked invalid expect status 0.
TEST(HTTPResponseHeader, Framing) {
  struct Case {
    std::string fields;
    uint32_t status;  // the status line's code
    bool valid;
    uint64_t length = 0, offset = 0, total = 0;
    std::vector<HTTPTransferEncoding> codings = {};
  } cases[] = {
      {"Content-Length: 10\r\n", 200, true, 10, 0, 10, {}},
      {"Content-Length: 10 \r\n", 200, true, 10, 0, 10, {}},
      {"Transfer-Encoding: identity\r\nContent-Length: 10\r\n", 200, true, 10, 0, 10, {}},
      {"Transfer-Encoding: chunked\r\n", 200, true, kAll, 0, kAll, {HTTP_TRANSFER_CHUNKED}},
      {"Transfer-Encoding: Chunked\r\nContent-Length: 3\r\n", 200, true, kAll, 0, kAll, {HTTP_TRANSFER_CHUNKED}},
      {"Transfer-Encoding: gzip, chunked\r\n", 200, true, kAll, 0, kAll, {HTTP_TRANSFER_GZIP, HTTP_TRANSFER_CHUNKED}},
      {"Transfer-Encoding: chunked, gzip\r\n", 200, true, kAll, 0, kAll, {HTTP_TRANSFER_UNKNOWN}},
      {"Transfer-Encoding: br\r\n", 200, true, kAll, 0, kAll, {HTTP_TRANSFER_UNKNOWN}},
      {"Transfer-Encoding: chunked, chunked\r\n", 200, false},
      {"Transfer-Encoding: gzip, gzip, gzip, gzip, chunked\r\n", 200, false},
      {"Content-Length: 10x\r\n", 200, false},
      {"Content-Length:\r\n", 200, false},
      {"Content-Length: -1\r\n", 200, false},
      {"Content-Length: 18446744073709551616\r\n", 200, false},
      {"Content-Length: 10\r\nContent-Length: 11\r\n", 200, false},
      {"Content-Length: 10\r\ncontent-length: 10\r\n", 200, true, 10, 0, 10, {}},
      {"", 200, false},
      {"Content-Length: 0\r\n", 204, false},
      {"", 204, true, 0, 0, 0, {}},
      {"Content-Range: bytes 0-99/1000\r\nContent-Length: 100\r\n", 206, true, 100, 0, 1000, {}},
      {"Content-Range: bytes 100-199/*\r\n", 206, true, 100, 100, kAll, {}},
      {"Content-Range: bytes 0-99/1000\r\nTransfer-Encoding: chunked\r\n",
       206,
       true,
       100,
       0,
       1000,
       {HTTP_TRANSFER_CHUNKED}},
      {"Content-Range: bytes */1000\r\n", 206, false},
      {"Content-Range: bytes 9-0/1000\r\n", 206, false},
      {"Content-Range: bytes 0-1000/1000\r\n", 206, false},
      // The last byte lies inside the total, whatever the length.
      {"Content-Range: bytes 900-999/500\r\n", 206, false},
      {"Content-Range: bytes 499-499/500\r\n", 206, true, 1, 499, 500, {}},
      {"Content-Range: bytes 0-18446744073709551615/*\r\n", 206, false},
      {"", 206, false},
      {"Content-Length: 7\r\n", 404, true, 7, 0, 0, {}},
      {"", 302, true, kAll, 0, 0, {}},
  };
  for (const auto& c : cases) {
    // The status line and blank line are well formed in each row, so an unexpected status 0 points
    // to the fields.
    std::string head = "HTTP/1.1 " + std::to_string(c.status) + " X\r\n" + c.fields + "\r\n";
    HTTPResponseHeader header = ParseHead(head);
    SCOPED_TRACE(head);
    if (!c.valid) {
      EXPECT_EQ(header.Status(), 0u);
      continue;
    }
    ASSERT_EQ(header.Status(), c.status);
    EXPECT_EQ(header.BodyLength(), c.length);
    EXPECT_EQ(header.Offset(), c.offset);
    EXPECT_EQ(header.Total(), c.total);
    // Must stop the test on a mismatch, since the loop below indexes the expected codings by the
    // header's count.
    ASSERT_EQ(header.CodingCount(), c.codings.size());
    for (uint32_t i = 0; i < header.CodingCount(); ++i) EXPECT_EQ(header.Coding(i), c.codings[i]);
  }
}

// Reading the source after the move is deliberate: its buffer is gone, so the lookup must give
// null and not a pointer into bytes that b now owns.
TEST(HTTPResponseHeader, MovesItsBytes) {
  HTTPResponseHeader a = ParseHead("HTTP/1.0 200 OK\nContent-Length: 3\nServer: s\n\n");
  HTTPResponseHeader b;
  b = std::move(a);
  EXPECT_EQ(b.Major(), 1u);
  EXPECT_EQ(b.Minor(), 0u);
  EXPECT_STREQ(b.FindHeader("Server"), "s");
  EXPECT_EQ(a.FindHeader("Server"), nullptr);
}

// Coding tokens match in any letter case, enumerator names only exactly. In a list, text after a
// token is skipped up to the comma, so "gzip x" counts as gzip. A trailing comma leaves an empty
// last token, which is unknown and replaces the chunked already stored.
TEST(HTTPTransferEncoding, TokensAndNames) {
  EXPECT_EQ(ParseHTTPTransferEncoding("CHUNKED"), HTTP_TRANSFER_CHUNKED);
  EXPECT_EQ(ParseHTTPTransferEncoding("HTTP_TRANSFER_DEFLATE"), HTTP_TRANSFER_DEFLATE);
  EXPECT_EQ(ParseHTTPTransferEncoding("http_transfer_deflate"), HTTP_TRANSFER_UNKNOWN);
  EXPECT_EQ(ParseHTTPTransferEncoding("compress"), HTTP_TRANSFER_COMPRESS);
  HTTPTransferEncoding codings[4];
  uint32_t count;
  ASSERT_TRUE(ParseHTTPTransferCodings("gzip x, chunked", codings, &count));
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(codings[0], HTTP_TRANSFER_GZIP);
  ASSERT_TRUE(ParseHTTPTransferCodings("chunked,", codings, &count));
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(codings[0], HTTP_TRANSFER_UNKNOWN);
  ASSERT_TRUE(ParseHTTPTransferCodings(nullptr, codings, &count));
  EXPECT_EQ(count, 0u);
}

// Covers the edges of the table: 0, codes with and without a name of their own, the last entry 599
// and the first code past it.
TEST(HTTPStatus, Names) {
  EXPECT_STREQ(HTTPStatusToString(0), "HTTP_NONE");
  EXPECT_STREQ(HTTPStatusToString(206), "HTTP_206_Partial_Content");
  EXPECT_STREQ(HTTPStatusToString(416), "HTTP_416_Request_Range_Not_Satisfiable");
  EXPECT_STREQ(HTTPStatusToString(418), "HTTP_418");
  EXPECT_STREQ(HTTPStatusToString(599), "HTTP_599");
  EXPECT_EQ(HTTPStatusToString(600), nullptr);
}

}  // namespace
}  // namespace qhl
