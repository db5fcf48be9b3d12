/*
 * Checks range reads from the pure offset arithmetic up to whole downloads, against a real nginx,
 * a scripted server that misbehaves on request, and local files. The read tests store known
 * pattern bytes, describe them in a TransportRequest, call ReadRange and compare the buffer with
 * the same slice of the pattern. Failures are told apart by the message left in the error state,
 * and the number of requests by nginx's access log. The error state, time-out, synchronous mode
 * and disabled flag outlive a single request, so tests clear the first before reading it and set
 * the others again after changing them.
 */
#include "base/streaming/transport/Transport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/file/ErrorState.h"
#include "base/streaming/transport/testsupport/StoredForm.h"
#include "peers/cdn/NginxServer.h"
#include "qhl_dl2/testsupport/PatternFile.h"
#include "qhl_dl2/testsupport/ScriptedServer.h"

namespace Corvanta::Streaming::Transport {
namespace {

namespace fs = std::filesystem;
using Corvanta::URL::ServerList;

// Gives the message of the chain's head, or an empty string when there is no chain or the head has
// no message, so it can be compared without a null check.
std::string LastError() {
  ErrorChain* chain = GetErrorState().chain;
  return chain && chain->message ? chain->message : "";
}

// Run before a read whose message is checked; otherwise a message from an earlier failure could be
// taken for this one's.
void ClearErrors() { GetErrorState().SetChain(nullptr); }

// Builds a list of one server on the heap. The raw pointer goes on to a TransportRequest, which
// holds a reference, and two requests may be given the same list.
ServerList* ListOf(const std::string& server) {
  auto* list = new ServerList;
  list->AddServer(server.c_str());
  return list;
}

// With blocks of 1024 content bytes a stored block takes 1024 + 32 = 1056 bytes, and a piece of
// 4096 content bytes takes 4 * 1056 = 4224. The expected offsets below follow from these two
// numbers.
TEST(TransportPlanTest, StoredRangesAndPieces) {
  struct Case {
    const char* what;
    int64_t fileSize, offset;
    int length;
    int blockSize, splitSize;
    int64_t skip;
    std::vector<PlannedPiece> pieces;
  };
  // Offset 4000 lies in block 3, which starts at 3072, so skip is 928 and the stored block is 3168
  // to 4223. It gives 1024 - 928 = 96 bytes and f.1 the other 104 of 200. A count may exceed the
  // length asked for: 10 bytes at 1030 give 1024 - 6 = 1018. The last block of 5000 bytes holds
  // 904, stored as 936, hence 0 to 935.
  const Case cases[] = {
      {"inside the second block", 1048576, 1030, 10, 1024, 4096, 6, {{"f.0", 1056, 2111, 1018}}},
      {"first byte", 1048576, 0, 1, 1024, 4096, 0, {{"f.0", 0, 1055, 1024}}},
      {"across two pieces", 1048576, 4000, 200, 1024, 4096, 928, {{"f.0", 3168, 4223, 96}, {"f.1", 0, 1055, 104}}},
      {"short last block", 5000, 4990, 10, 1024, 4096, 894, {{"f.1", 0, 935, 10}}},
      {"past the end gives nothing", 100, 200, 10, 1024, 4096, 200, {{"f.0", 0, 131, 0}}},
  };
  for (const Case& c : cases) {
    // Both ends are inclusive, hence the - 1.
    int64_t first = c.offset, last = c.offset + c.length - 1;
    // Rewrites first and last in place from content offsets to stored ones, so it has to run
    // before PlanPieces, which expects stored offsets and the returned skip.
    int64_t skip = ToStoredRange(&first, &last, c.blockSize, c.fileSize);
    EXPECT_EQ(skip, c.skip) << c.what;
    std::vector<PlannedPiece> plan;
    PlanPieces("f", first, last, skip, c.splitSize, c.blockSize, c.length, &plan);
    // Stops here on a different number of pieces, because the loop below indexes the expected list
    // by the plan's size.
    ASSERT_EQ(plan.size(), c.pieces.size()) << c.what;
    for (size_t i = 0; i < plan.size(); ++i) {
      EXPECT_EQ(plan[i].name, c.pieces[i].name) << c.what;
      EXPECT_EQ(plan[i].first, c.pieces[i].first) << c.what;
      EXPECT_EQ(plan[i].last, c.pieces[i].last) << c.what;
      EXPECT_EQ(plan[i].count, c.pieces[i].count) << c.what;
    }
  }
}

// 2500 bytes make blocks of 1024, 1024 and 452, so the valid cases also cover a short last block.
TEST(TransportPlanTest, BlocksAreCheckedAndStripped) {
  const std::string content = qhl::testing::PatternBytes(2500);
  struct Case {
    const char* what;
    std::string stored;
    bool valid;
  };
  std::string corrupt = streaming_testing::StoredForm(content, 1024);
  // The first block's digits stand at 1024 to 1055. The swap picks a character that differs from
  // the present one, so the digit changes whatever it was.
  corrupt[1024 + 5] = corrupt[1024 + 5] == '0' ? '1' : '0';  // a digit of the first block
  std::string cut = streaming_testing::StoredForm(content, 1024);
  // Takes off the last block's 32 digits and 8 of its content bytes, so the text no longer ends in
  // digits that belong to the block.
  cut.resize(cut.size() - 40);
  const Case cases[] = {
      {"upper-case digits", streaming_testing::StoredForm(content, 1024), true},
      {"lower-case digits", streaming_testing::StoredForm(content, 1024, true), true},
      {"a wrong digit", corrupt, false},
      {"cut inside the last digits", cut, false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    // Works on a copy, as ValidateBlocks strips the digits from the text it is given. The text is
    // compared only after success.
    std::string text = c.stored;
    EXPECT_EQ(ValidateBlocks(&text, 1024), c.valid) << c.what;
    if (c.valid) {
      EXPECT_EQ(text, content) << c.what;
    }
  }
}

// A web root in the temporary directory with an nginx serving it, removed again at the end of the
// scope. The process id keeps parallel test processes apart, but within one process the path is
// the same for every Cdn, so only one may exist at a time.
struct Cdn {
  std::string root = fs::temp_directory_path() / ("qh-transport-" + std::to_string(::getpid()));
  std::unique_ptr<peers::NginxServer> nginx;
  Cdn() {
    fs::create_directories(root + "/data");
    peers::NginxOptions options;
    options.root = root;
    std::string error;
    // The error text is not kept. Tests assert that nginx is not null before they use the server.
    nginx = peers::NginxServer::Start(options, &error);
  }
  ~Cdn() { fs::remove_all(root); }
};

TEST(TransportReadTest, ProtectedFileRangesComeBackChecked) {
  Cdn cdn;
  ASSERT_TRUE(cdn.nginx);
  // 13788 bytes: three full pieces and a fourth of 1500 bytes, whose second block holds only 476.
  const int64_t size = 3 * 4096 + 1500;
  const std::string content = qhl::testing::PatternBytes(size);
  streaming_testing::WriteStoredPieces(cdn.root + "/data/game.bin", content, 1024, 4096);

  const TransportValues values{1024, 4096};
  // The server's base URL goes into the list and the path into remotePath, while url picks the
  // access by its scheme and names the file in messages.
  ServerList* list = ListOf(cdn.nginx->BaseUrl());
  TransportRequest request(list);
  request.transport = &values;
  request.url = cdn.nginx->BaseUrl() + "/data/game.bin";
  request.remotePath = "/data/game.bin";
  request.maxRetry = 2;
  struct Range {
    int64_t offset;
    int length;
  };
  // In turn: inside one block, exactly one piece, bytes 4000 to 8999 over three pieces, the tail
  // of the short last block, and 100 to 12099, which starts and ends inside blocks.
  for (Range range : {Range{1030, 10}, Range{0, 4096}, Range{4000, 5000}, Range{size - 7, 7}, Range{100, 12000}}) {
    std::string out(range.length, '\0');
    ASSERT_TRUE(ReadRange(request, out.data(), size, range.offset, range.length)) << range.offset << " " << LastError();
    EXPECT_EQ(out, content.substr(range.offset, range.length)) << range.offset;
  }
}

TEST(TransportReadTest, PlainFileRangeAndSynchronousMode) {
  Cdn cdn;
  ASSERT_TRUE(cdn.nginx);
  const std::string content = qhl::testing::PatternBytes(5000);
  std::ofstream(cdn.root + "/data/plain.bin", std::ios::binary) << content;
  // The transport member stays null, so the file is read as it is stored, without blocks, digits
  // or pieces.
  TransportRequest request(ListOf(cdn.nginx->BaseUrl()));
  request.url = cdn.nginx->BaseUrl() + "/data/plain.bin";
  request.remotePath = "/data/plain.bin";
  request.maxRetry = 1;
  // The same read must give the same bytes in both modes. The checks are EXPECT, not ASSERT, so a
  // failure still reaches the line that switches the synchronous mode off.
  for (bool synchronous : {false, true}) {
    SetTransportSynchronous(synchronous);
    std::string out(100, '\0');
    EXPECT_TRUE(ReadRange(request, out.data(), 5000, 1000, 100)) << LastError();
    EXPECT_EQ(out, content.substr(1000, 100));
  }
  SetTransportSynchronous(false);
  // Waits for two log entries, one per mode, then looks for the path to show that the bytes came
  // from the server.
  EXPECT_NE(cdn.nginx->WaitForAccessLog(2).find("GET /data/plain.bin"), std::string::npos);
}

// A whole URL as the file's name downloads on the calling thread in the
// synchronous mode: a range longer than a small answer still arrives whole.
TEST(TransportReadTest, LargeSynchronousRangeByItsWholeUrl) {
  Cdn cdn;
  ASSERT_TRUE(cdn.nginx);
  constexpr int kLength = 6 << 20;
  const std::string content = qhl::testing::PatternBytes(kLength + 100);
  std::ofstream(cdn.root + "/data/large.bin", std::ios::binary) << content;
  // The list has no servers, so the download can only succeed through the whole URL given as
  // remotePath.
  TransportRequest request(new ServerList);
  request.url = cdn.nginx->BaseUrl() + "/data/large.bin";
  request.remotePath = request.url;
  request.maxRetry = 1;
  SetTransportSynchronous(true);
  std::string out(kLength, '\0');
  // The file has 50 bytes before the range and 50 after it, so a body that starts at the wrong
  // place or runs on would show.
  EXPECT_TRUE(ReadRange(request, out.data(), kLength + 100, 50, kLength)) << LastError();
  SetTransportSynchronous(false);
  EXPECT_TRUE(out == content.substr(50, kLength));
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t CountOf(const std::string& text, const std::string& word) {
  size_t count = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

// Large ranges read in order are fetched ahead: every range comes once, and
// what was fetched ahead never serves another range or another file; a
// protected range fetched ahead is checked like any other.
TEST(TransportReadTest, SequentialRangesAreFetchedAheadOnce) {
  constexpr int kRange = 512 * 1024;
  // A piece holds two ranges, and a range is exactly 512 blocks. No range crosses a piece, so one
  // range needs one request in the protected form just as in the plain one.
  const TransportValues protectedForm{1024, 2 * kRange};
  for (const TransportValues* form : {static_cast<const TransportValues*>(nullptr), &protectedForm}) {
    SCOPED_TRACE(form ? "protected" : "plain");
    Cdn cdn;
    ASSERT_TRUE(cdn.nginx);
    const std::string first = qhl::testing::PatternBytes(6 * kRange);
    std::string second = first;
    // Flipping the same bits everywhere makes the two files differ at every byte, so data fetched
    // for one cannot pass for the other.
    for (char& c : second) c = static_cast<char>(c ^ 0x5a);
    for (auto [name, content] : {std::pair<const char*, const std::string*>{"a.bin", &first}, {"b.bin", &second}}) {
      const std::string path = cdn.root + "/data/" + name;
      if (form)
        streaming_testing::WriteStoredPieces(path, *content, form->md5Size, form->splitSize);
      else
        std::ofstream(path, std::ios::binary) << *content;
    }
    ServerList* list = ListOf(cdn.nginx->BaseUrl());
    TransportRequest a(list), b(list);
    for (auto [request, name] : {std::pair{&a, "/data/a.bin"}, std::pair{&b, "/data/b.bin"}}) {
      request->transport = form;
      request->url = cdn.nginx->BaseUrl() + name;
      request->remotePath = name;
      request->maxRetry = 1;
    }
    struct Read {
      TransportRequest* request;
      int range;
    };
    // Through a, then back to its start, then b at the range a has on its way.
    const Read reads[] = {{&a, 0}, {&a, 1}, {&a, 2}, {&a, 3}, {&a, 4}, {&a, 5}, {&a, 0}, {&a, 1}, {&b, 2}};
    for (const Read& read : reads) {
      std::string out(kRange, '\0');
      const int64_t offset = int64_t(read.range) * kRange;
      // ASSERT ends the test at the first failed read, since the request counts below hold only
      // for the complete sequence.
      ASSERT_TRUE(ReadRange(*read.request, out.data(), 6 * kRange, offset, kRange)) << LastError();
      const std::string& content = read.request == &a ? first : second;
      EXPECT_TRUE(out == content.substr(static_cast<size_t>(offset), kRange)) << read.request->url << " " << read.range;
    }
    // a: six ranges once each, two again after the jump and the two
    // fetched ahead of those, given up for b.
    const std::string log = cdn.nginx->WaitForAccessLog(11);
    // The search text is a prefix: it matches a.bin and also pieces such as a.bin.0, so one count
    // serves both forms.
    EXPECT_EQ(CountOf(log, "GET /data/a.bin"), 10u);
    // A single read of b is expected to cost one request, with nothing fetched ahead after it.
    EXPECT_EQ(CountOf(log, "GET /data/b.bin"), 1u);
  }
}

// A protected range fetched ahead whose blocks do not match is not served:
// the read asks again and fails with the reason of that attempt.
TEST(TransportReadTest, CorruptRangeFetchedAheadIsNotServed) {
  Cdn cdn;
  ASSERT_TRUE(cdn.nginx);
  constexpr int kRange = 512 * 1024;
  const TransportValues values{1024, 2 * kRange};
  const std::string content = qhl::testing::PatternBytes(4 * kRange);
  std::vector<std::string> pieces =
      streaming_testing::WriteStoredPieces(cdn.root + "/data/c.bin", content, values.md5Size, values.splitSize);
  std::string& second = pieces[1];  // ranges 2 and 3; one digit of range 3's first block
  // Range 3 starts at block 512 of this piece, stored offset 512 * 1056 = 540672. Adding 1024
  // reaches that block's digits and 3 more the fourth digit, at 541699.
  const size_t digit = size_t(kRange / 1024) * (1024 + 32) + 1024 + 3;
  second[digit] = second[digit] == 'A' ? 'B' : 'A';
  std::ofstream(cdn.root + "/data/c.bin.1", std::ios::binary) << second;
  TransportRequest request(ListOf(cdn.nginx->BaseUrl()));
  request.transport = &values;
  request.url = cdn.nginx->BaseUrl() + "/data/c.bin";
  request.remotePath = "/data/c.bin";
  // One attempt is enough for this test: the rejected data fetched ahead does not use it up, so
  // the read can still ask the server once more.
  request.maxRetry = 1;
  for (int range = 0; range < 4; ++range) {
    ClearErrors();
    std::string out(kRange, '\0');
    const bool ok = ReadRange(request, out.data(), 4 * kRange, int64_t(range) * kRange, kRange);
    EXPECT_EQ(ok, range != 3) << range;
    if (ok) {
      EXPECT_TRUE(out == content.substr(size_t(range) * kRange, kRange)) << range;
    } else {
      // The message names the request's url, not the piece c.bin.1, and ends with the status: the
      // answer itself was a correct 206, only its content did not match.
      EXPECT_EQ(LastError(), "MD5 check failed - " + request.url + " (206)");
    }
  }
  // Ranges 0 and 1, 2 and 3 fetched ahead, 3 once more.
  const std::string log = cdn.nginx->WaitForAccessLog(5);
  EXPECT_EQ(CountOf(log, "GET /data/c.bin"), 5u);
}

TEST(TransportReadTest, LocalFilesAndSchemes) {
  const std::string path = fs::temp_directory_path() / ("qh-transport-local-" + std::to_string(::getpid()));
  const std::string content = qhl::testing::PatternBytes(300);
  std::ofstream(path, std::ios::binary) << content;
  // Local reads need no server list, so a null one is passed.
  TransportRequest request(nullptr);
  struct Case {
    std::string url;
    int64_t offset;
    int length;
    bool ok;
  };
  // The range at 290 would end at 310 in a file of 300 bytes. It fails as a whole instead of
  // giving the 10 bytes that exist.
  const Case cases[] = {
      {"file://" + path, 10, 20, true},
      {"FILE://" + path, 0, 300, true},
      {"file://" + path, 290, 20, false},  // past the end
      {"file://" + path + ".missing", 0, 1, false},
      {"ftp://127.0.0.1/x", 0, 1, false},
  };
  for (const Case& c : cases) {
    request.url = c.url;
    std::string out(c.length, '\0');
    EXPECT_EQ(ReadRange(request, out.data(), 300, c.offset, c.length), c.ok) << c.url;
    if (c.ok) {
      EXPECT_EQ(out, content.substr(c.offset, c.length));
    }
  }
  // The same read succeeds before, fails while disabled and succeeds again after, so the flag
  // alone decides. It must be cleared here, or later reads in this process would fail at once.
  request.url = "file://" + path;
  SetTransportDisabled(true);
  std::string out(5, '\0');
  EXPECT_FALSE(ReadRange(request, out.data(), 300, 0, 5));
  SetTransportDisabled(false);
  EXPECT_TRUE(ReadRange(request, out.data(), 300, 0, 5));
  fs::remove(path);
}

// Hostile answers: each must fail with its reason, or give exactly the range.
TEST(TransportReadTest, HostileServersNeverPassWrongBytes) {
  qhl::testing::ScriptedServer server(60);
  ASSERT_NE(server.Port(), 0u);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  const std::string pattern = qhl::testing::PatternBytes(20000);
  // Short enough that the stalled body ends soon; the time-out is set again after the loop.
  SetTransportTimeout(1500);
  struct Case {
    const char* what;
    std::string path;
    int64_t fileSize;
    bool ok;
    std::string reason;
  };
  // The 20000 in a path is the size of the scripted file. In the third case the request claims
  // 30000, so a 200 with 20000 bytes is not the whole file and is refused. With the true size, the
  // first 9000 bytes are skipped and the next 6000 taken.
  const Case cases[] = {
      {"honours the range", "/m/ok/20000/f", 20000, true, ""},
      {"ignores it, whole file", "/m/ignore-range/20000/f", 20000, true, ""},
      {"ignores it, not the file's size", "/m/ignore-range/20000/f", 30000, false, "DownloadURL failed - "},
      {"wrong Content-Range", "/m/short-unknown-total/20000/f", 20000, false, "DownloadURL failed - "},
      {"fewer bytes", "/m/short-chunked/20000/f", 20000, false, "Downloaded smaller than expected - "},
      {"stalls", "/m/stall-body/20000/f", 20000, false, "DownloadURL failed - Timed out - "},
      {"content encoding on the range", "/m/gzip/20000/f", 20000, false, "DownloadURL failed - "},
      {"content encoding on the whole file", "/m/gzip-whole/20000/f", 20000, false, "DownloadURL failed - "},
      {"range with more bytes after it", "/m/over-range/20000/f", 20000, false, "DownloadURL failed - "},
      {"chunked range with more chunks after it", "/m/endless-chunked/20000/f", 20000, false, "DownloadURL failed - "},
      {"chunked range of exactly its length", "/m/chunked-range/20000/f", 20000, true, ""},
      {"missing", "/m/404/20000/f", 20000, false, "DownloadURL failed - File not found - "},
  };
  for (const Case& c : cases) {
    ClearErrors();
    TransportRequest request(ListOf(base));
    request.url = base + c.path;
    request.remotePath = c.path;
    request.maxRetry = 2;
    std::string out(6000, '\0');
    EXPECT_EQ(ReadRange(request, out.data(), c.fileSize, 9000, 6000), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(out, pattern.substr(9000, 6000)) << c.what;
    } else {
      // rfind from position 0 can match only at the start, so this is a prefix test. The status
      // after the URL is left open.
      EXPECT_EQ(LastError().rfind(c.reason + request.url, 0), 0u) << c.what << ": " << LastError();
    }
  }
  SetTransportTimeout(10000);
}

// A link far slower than the range's size over the time-out: a correct 206
// that keeps arriving is not cut, as the time-out is the time without data.
TEST(TransportReadTest, SlowRangeThatKeepsArrivingIsNotTimedOut) {
  qhl::testing::ScriptedServer server(60);
  ASSERT_NE(server.Port(), 0u);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  // 64 steps of 8 KiB at 50 ms make 3.2 seconds, over three times the time-out set below, while
  // the gap between steps is only a twentieth of it.
  constexpr int kLength = 512 * 1024;  // 8 KiB every 50 ms: over three seconds
  const std::string path = "/m/slow/" + std::to_string(2 * kLength) + "/f";
  SetTransportTimeout(1000);
  ClearErrors();
  TransportRequest request(ListOf(base));
  request.url = base + path;
  request.remotePath = path;
  request.maxRetry = 2;
  std::string out(kLength, '\0');
  EXPECT_TRUE(ReadRange(request, out.data(), 2 * kLength, 1000, kLength)) << LastError();
  EXPECT_TRUE(out == qhl::testing::PatternBytes(2 * kLength).substr(1000, kLength));
  SetTransportTimeout(10000);
}

TEST(TransportReadTest, CorruptBlockFailsEveryAttempt) {
  Cdn cdn;
  ASSERT_TRUE(cdn.nginx);
  const std::string content = qhl::testing::PatternBytes(3000);
  std::vector<std::string> pieces =
      streaming_testing::WriteStoredPieces(cdn.root + "/data/bad.bin", content, 1024, 4096);
  // Changes the fourth digit of the first block, which covers content bytes 0 to 1023. The 3000
  // bytes fit in piece 0, so only that piece is written again.
  pieces[0][1024 + 3] = pieces[0][1024 + 3] == 'A' ? 'B' : 'A';
  std::ofstream(cdn.root + "/data/bad.bin.0", std::ios::binary) << pieces[0];

  const TransportValues values{1024, 4096};
  TransportRequest request(ListOf(cdn.nginx->BaseUrl()));
  request.transport = &values;
  request.url = cdn.nginx->BaseUrl() + "/data/bad.bin";
  request.remotePath = "/data/bad.bin";
  request.maxRetry = 3;
  ClearErrors();
  std::string out(10, '\0');
  // Only 10 bytes are wanted, but the whole block has to be fetched and checked, so a bad digit
  // fails any range inside it.
  EXPECT_FALSE(ReadRange(request, out.data(), 3000, 100, 10));
  EXPECT_EQ(LastError(), "MD5 check failed - " + request.url + " (206)");
  EXPECT_EQ(GetErrorState().chain->category, 21);
  const std::string log = cdn.nginx->WaitForAccessLog(3);
  // A mismatch is retried like a failed download, so maxRetry of 3 gives three requests for the
  // piece. The log text was taken before the later good read, which therefore cannot add to the
  // count.
  size_t requests = 0;
  for (size_t at = log.find("bad.bin.0"); at != std::string::npos; at = log.find("bad.bin.0", at + 1)) ++requests;
  EXPECT_EQ(requests, 3u);
  // A block that is intact is still served.
  std::string good(10, '\0');
  // Offset 2100 lies in the third block, 52 bytes after its start at 2048. Blocks are fetched and
  // checked separately, so the damage in the first one does not matter.
  EXPECT_TRUE(ReadRange(request, good.data(), 3000, 2100, 10));
  EXPECT_EQ(good, content.substr(2100, 10));
}

TEST(TransportReadTest, UnusableTransportsFailWithoutRequests) {
  struct Case {
    TransportValues values;
    int retries;
  };
  // A piece size of zero, a block size of zero, a negative block size, and valid sizes with no
  // attempts allowed.
  for (Case c : {Case{{1024, 0}, 3}, Case{{0, 4096}, 3}, Case{{-5, 4096}, 3}, Case{{1024, 4096}, 0}}) {
    TransportRequest request(ListOf("http://127.0.0.1:9"));
    request.transport = &c.values;
    request.url = "http://127.0.0.1:9/x";
    request.remotePath = "/x";
    request.maxRetry = c.retries;
    ClearErrors();
    std::string out(10, '\0');
    EXPECT_FALSE(ReadRange(request, out.data(), 100000, 0, 10));
    // The generic reason with status 0 shows that no response was received and no download error
    // recorded; a failed connection would have left a download message instead.
    EXPECT_EQ(LastError(), "Unknown error - http://127.0.0.1:9/x (0)");
  }
}

// Needs no server: the callback is asked directly. A null name means no cookie, and a name with an
// empty value counts as none, until a later call supplies both.
TEST(TransportCallbackTest, CookieNeedsNameAndValue) {
  std::string body;
  TransportHttpCallback callback(16, &body);
  EXPECT_EQ(callback.GetCookie().first, nullptr);
  callback.SetCookie("session", "");
  EXPECT_EQ(callback.GetCookie().first, nullptr);
  callback.SetCookie("session", "abc");
  EXPECT_STREQ(callback.GetCookie().first, "session");
  EXPECT_STREQ(callback.GetCookie().second, "abc");
}

}  // namespace
}  // namespace Corvanta::Streaming::Transport
