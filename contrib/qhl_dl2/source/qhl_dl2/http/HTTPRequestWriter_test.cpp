/*
 * Checks request heads byte for byte, field order, spacing and line ends included. Each test
 * builds a URL, drives the writer through Begin, the Add methods and Finish, and compares the
 * whole text. Covered are the range forms, the proxy target, a combined query, and growth with
 * reuse.
 */
#include "qhl_dl2/http/HTTPRequestWriter.h"

#include <gtest/gtest.h>

#include <string>

#include "contrib/qhl_url/URL.h"

namespace qhl {
namespace {

// Copies the head by its length, so the result stays valid when the writer is used again.
std::string Head(HTTPRequestWriter& writer) {
  size_t length;
  const char* head = writer.Finish(&length);
  return std::string(head, length);
}

TEST(HTTPRequestWriter, WritesRangeFormsByteForByte) {
  URL url = URL::FromCString("http://cdn.example:8080/tpr/data/ab/cd");
  struct Case {
    uint64_t offset;
    uint64_t size;
    const char* range;  // null: no Range line
  } cases[] = {
      {100, 50, "Range: bytes=100-149\r\n"},
      {1000, 100, "Range: bytes=1000-1099\r\n"},
      {100, UINT64_MAX, "Range: bytes=100-\r\n"},
      {0, UINT64_MAX, nullptr},
      {0, 1, "Range: bytes=0-0\r\n"},
  };
  for (const auto& c : cases) {
    HTTPRequestWriter writer;
    writer.Begin("GET", url, false, "1.1");
    // UINT64_MAX stands for an open end here: with offset 100 it gives bytes=100-, and from 0 no
    // Range line at all.
    if (c.size != UINT64_MAX)
      writer.AddRange(c.offset, c.size);
    else if (c.offset != 0)
      writer.AddOpenRange(c.offset);
    writer.AddHeader("Connection", "keep-alive");
    std::string expected = "GET /tpr/data/ab/cd HTTP/1.1\r\nHost: cdn.example:8080\r\n";
    if (c.range) expected += c.range;
    expected += "Connection: keep-alive\r\n\r\n";
    EXPECT_EQ(Head(writer), expected) << c.offset << "+" << c.size;
  }
}

TEST(HTTPRequestWriter, ProxyFormCarriesTheAbsoluteURLAndNoPortMeansBareHost) {
  URL url = URL::FromCString("http://cdn.example/a/b");
  HTTPRequestWriter writer;
  writer.Begin("HEAD", url, true, "1.1");
  writer.AddHeader("Connection", "close");
  EXPECT_EQ(Head(writer), "HEAD http://cdn.example/a/b HTTP/1.1\r\nHost: cdn.example\r\nConnection: close\r\n\r\n");
}

TEST(HTTPRequestWriter, NoCacheQueryIsCombinedAndEncoded) {
  URL url = URL::FromCString("http://h/p?a=1");
  // A URL holding just a query adds to the existing one, so a=1 stays in front and the path is
  // kept.
  url.Combine(URL::FromComponents(nullptr, nullptr, nullptr, 0, nullptr, "offset=0&size=1024", nullptr));
  HTTPRequestWriter writer;
  writer.Begin("GET", url, false, "1.1");
  writer.AddRange(0, 1024);
  writer.AddHeader("Connection", "keep-alive");
  writer.AddHeader("Cache-Control", "max-age=0, no-cache");
  EXPECT_EQ(Head(writer),
            "GET /p?a=1&offset=0&size=1024 HTTP/1.1\r\nHost: h\r\nRange: bytes=0-1023\r\n"
            "Connection: keep-alive\r\nCache-Control: max-age=0, no-cache\r\n\r\n");
}

TEST(HTTPRequestWriter, GrowsBeyondTheInlineAreaAndIsReusable) {
  std::string path(600, 'p');
  URL url = URL::FromCString(("http://h/" + path).c_str());
  HTTPRequestWriter writer;
  writer.Begin("GET", url, false, "1.1");
  // The path has already moved the head to an 862-byte heap block; 300 more bytes behind the 628
  // in use force a second move, to 1184.
  writer.AddHeader("X", std::string(300, 'v').c_str());
  std::string head = Head(writer);
  EXPECT_EQ(head, "GET /" + path + " HTTP/1.1\r\nHost: h\r\nX: " + std::string(300, 'v') + "\r\n\r\n");
  // Finishing twice adds no second empty line.
  EXPECT_EQ(Head(writer), head);
  // Begin returns to the inline area, so nothing of the long head may show.
  writer.Begin("GET", URL::FromCString("http://h/x"), false, "1.1");
  EXPECT_EQ(Head(writer), "GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
}

}  // namespace
}  // namespace qhl
