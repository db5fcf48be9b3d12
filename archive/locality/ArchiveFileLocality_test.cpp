/*
 * Tests the locality queries against real archives, some opened straight from disk and some
 * streamed from an nginx server started for the test. The streamed cases share one course: build
 * an archive, let the fixture publish it and open it through a manifest, check that a file is
 * remote, fetch it by reading or by request, and check again. Delta chains are built as one
 * archive per level, so that the walk from a patch to its plain base crosses archives. Fetched
 * bytes may still be on their way to disk, which is why several checks flush the archive first.
 */
#include "archive/locality/ArchiveFileLocality.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "archive/api/FileOpen.h"
#include "archive/frame/Archive.h"
#include "archive/io/FileStream.h"
#include "archive/locality/LocalityHelper.h"
#include "archive/locality/MakeLocal.h"
#include "archive/testsupport/ApiFixture.h"
#include "archive/testsupport/PatchWriter.h"
#include "base/file/CurrentStack.h"
#include "base/file/File.h"
#include "base/streaming/core/CompletionCallback.h"
#include "base/streaming/core/StreamingState.h"
#include "base/streaming/startup/StreamingStartup.h"
#include "peers/cdn/NginxServer.h"

namespace Corvanta::Streaming {
namespace {

namespace fs = std::filesystem;

std::string Pattern(size_t size, int seed) {
  std::string bytes(size, '\0');
  // The i / 251 term keeps the bytes from repeating every 256: with seed 1, byte 0 is 17 and byte
  // 256 is 18. Different seeds give different contents, and so different digests.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed * 17 + i / 251) & 0xFF);
  return bytes;
}

using archive_testing::DeltaHeader;
using archive_testing::Md5;
using archive_testing::U32;

// "data.bin" of one chain level: the plain base, or the metadata header and
// a patch from `from` to `content`.
archive_testing::ArchiveLayout ChainLevel(const std::string& content, const std::string* from) {
  archive_testing::BuilderFile data;
  data.name = "data.bin";
  data.data = content;
  if (from) {
    const std::string patch =
        archive_testing::PtchPatch("BSDP", archive_testing::SimpleBsdiff40(*from, content), *from, content);
    data.data = DeltaHeader(patch) + patch;
    data.flags = 0x80100000;
    // The entry states the size of the patched result, not of the patch, which lets the walk test
    // tell the levels apart by fileSize.
    data.fileSize = content.size();
  }
  archive_testing::ArchiveLayout layout = archive_api_testing::WithListfile({data});
  // Added after the listfile, as the third entry. The digest for entry 0 is that of the patched
  // content, because a delta names its base by the digest of the base's content; the other two
  // entries get 32 zero bytes.
  archive_testing::BuilderFile attributes;
  attributes.name = "(attributes)";
  // MD5s of the three entries; a delta also sets its patch bit (packed, entry 0 first).
  attributes.data = U32(100) + U32(from ? 12 : 4) + Md5(content) + std::string(32, '\0') + (from ? "\x80" : "");
  layout.files.push_back(attributes);
  return layout;
}

class ArchiveFileLocalityTest : public archive_api_testing::ApiTest {
 protected:
  void TearDown() override {
    // The fixture's own teardown comes first, and the file module is shut down after it; tests
    // that never turned streaming on skip the shutdown.
    ApiTest::TearDown();
    if (IsStreamingEnabled()) File::ShutdownFileModule();
  }
  // Serves the archive from nginx, streams it and opens it.
  ArchiveHandle OpenStreamed(const std::string& built) {
    fs::create_directories(cdn_.path() + "/data");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the server starts.
    std::ofstream(cdn_.path() + "/data/game.arc", std::ios::binary) << built;
    peers::NginxOptions options;
    options.root = cdn_.path();
    std::string error;
    nginx_ = peers::NginxServer::Start(options, &error);
    if (!nginx_) return 0;
    // The manifest gives the archive's exact size, and its server path and file name combine to
    // the /data/game.arc that Requests() counts in the log.
    const std::string manifest =
        game_.Write("manifest.txt", "server=cdn\n\tlocation=" + nginx_->BaseUrl() + "\nserverpath=p\n\tpath=/data/\n" +
                                        "file=game.arc\n\tname=game.arc\n\tsize=" + std::to_string(built.size()) +
                                        "\n\tpath=p\n\tfileversion=1\n");
    if (!InitializeStreaming(manifest.c_str(), nullptr, nullptr, nullptr)) return 0;
    // Nothing but the manifest was written to this folder, so the archive's bytes have to come
    // from the server. Each failure above gives 0, which callers assert on.
    return Open(game_ / "game.arc");
  }
  // Lets the storage thread write what reads fetched, so that it counts as local.
  void Settle(ArchiveHandle handle) {
    // This takes a reference of its own for the flush and gives it back, so the caller's handle
    // stays open.
    Archive* archive = GetArchivePtr(handle, true);
    if (archive && archive->DiskStream()) File::Flush(archive->DiskStream()->osFile);
    ReleaseArchiveIfAny(archive);
  }
  size_t Requests() { return CountOf(nginx_->ReadAccessLog(), "GET /data/game.arc"); }
  static size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after a match, so overlapping matches would count too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // The served folder and the client's folder are kept apart, so that a file in one is not found
  // in the other by accident.
  Corvanta::File::testing::ScratchFolder cdn_, game_;
  // Declared after the folders and therefore destroyed before them: the server goes away before
  // the files it serves.
  std::unique_ptr<peers::NginxServer> nginx_;
};

// Reports its outcome to a future, once.
class PromisedCallback : public CompletionCallback {
 public:
  // The promise is borrowed and must outlive the callback.
  explicit PromisedCallback(std::promise<bool>* done) : m_done(done) {}
  void OnComplete() override {
    m_done->set_value(GetResult());
    // The object frees itself, so it has to be created with new and completed once; the result is
    // read before that.
    delete this;
  }

 private:
  std::promise<bool>* m_done;
};

// Without streaming every stored range is local; the queries still find files.
TEST_F(ArchiveFileLocalityTest, EverythingIsLocalWhileStreamingIsOff) {
  archive_testing::ArchiveLayout layout = archive_api_testing::WithListfile({{"a.bin", Pattern(5000, 1)}});
  layout.version = 3;
  // A raw chunk size gives the stored data checksum entries, which the sizes below have to
  // include.
  layout.rawChunkSize = 1024;
  const ArchiveHandle handle = Open(WriteArchive("local.arc", layout));
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(AreArchiveFilesLocal(handle, "a.bin"), 1);
  // Called directly, the walk looks the name up even with streaming off and reports -1;
  // IsFileLocal on the next line answers 1 without a lookup.
  EXPECT_EQ(AreArchiveFilesLocal(handle, "missing.bin"), -1);
  EXPECT_EQ(IsFileLocal("missing.bin"), 1);
  EXPECT_EQ(GetRootRawChunkSize(handle), 1024);
  EXPECT_EQ(GetStoredSizeWithChecksums(5000, handle), 5000u + 16 * 5);
  EXPECT_EQ(GetStoredSizeWithChecksums(5000, 0x7777), 5000u);  // an invalid handle adds nothing
  uint64_t local = 0, total = 0;
  // Bytes 100 to 1100 map to stored bytes 116 to 1132, which makes the total 1016.
  GetFileRangeLocalAmount(handle, "a.bin", 100, 1000, &local, &total);
  EXPECT_EQ(local, total);
  EXPECT_GT(total, 1000u);  // the checksum entries of the range come with it
  EXPECT_TRUE(IsFileRangeLocal(handle, "a.bin", 0, 5000));
  EXPECT_TRUE(IsArchiveComplete(handle));
  EXPECT_FALSE(IsArchiveComplete(0x7777));
  // With no root archive to consult, a block counts as local, whereas IsArchiveComplete denies an
  // invalid handle.
  EXPECT_EQ(IsBlockLocal(0x7777, 0), 1);

  struct Case {
    int64_t length;
    int32_t raw;
    int64_t bytes;
  };
  // The pair 1024 and 1025 checks the step to a second chunk; length 0 and chunk size 0 take the
  // early return.
  for (Case c : {Case{0, 1024, 0}, Case{1, 1024, 16}, Case{1024, 1024, 16}, Case{1025, 1024, 32}, Case{99, 0, 0}})
    EXPECT_EQ(ChecksumBytes(c.length, c.raw), c.bytes) << c.length << "/" << c.raw;
}

// An archive streamed from nginx: a file's bytes are local once read, and
// remote again once marked so.
TEST_F(ArchiveFileLocalityTest, StreamedArchiveFilesBecomeLocalWhenRead) {
  const std::string big = Pattern(200000, 2);
  archive_testing::ArchiveLayout layout =
      archive_api_testing::WithListfile({{"big.bin", big}, {"small.bin", Pattern(300, 3)}});
  const std::string built = archive_testing::BuildArchive(layout).bytes;

  const ArchiveHandle handle = OpenStreamed(built);
  ASSERT_NE(handle, 0u);
  // Opening the archive fetches what the open needs, and that does not include all of this file.
  EXPECT_EQ(AreArchiveFilesLocal(handle, "big.bin"), 0);
  uint64_t local = 0, total = 0;
  AddFileLocalAmount(handle, "big.bin", &local, &total);
  // The layout sets no raw chunk size, so the total is the plain file size with no checksum
  // entries.
  EXPECT_EQ(total, big.size());
  // Less than the total rather than zero, because the open may already have brought in some of the
  // file's bytes.
  EXPECT_LT(local, total);

  ArchiveFileHandle* file = nullptr;
  ASSERT_EQ(SFileOpenFileEx(handle, "big.bin", nullptr, 0, &file, nullptr, kAnyStoredSize), 1);
  std::string out(big.size(), '\0');
  uint32_t read = 0;
  ASSERT_TRUE(SFileReadFile(file, out.data(), static_cast<uint32_t>(out.size()), &read));
  EXPECT_EQ(read, big.size());
  EXPECT_TRUE(out == big);
  SFileCloseFile(file);
  // Without the flush the bytes just read might not count as local yet.
  Settle(handle);
  EXPECT_EQ(AreArchiveFilesLocal(handle, "big.bin"), 1);
  EXPECT_EQ(IsArchiveFileLocal(handle, "big.bin"), 1);
  EXPECT_TRUE(IsFileRangeLocal(handle, "big.bin", 1000, 50000));

  ASSERT_TRUE(MarkArchiveFileRemote(handle, "big.bin"));
  EXPECT_EQ(AreArchiveFilesLocal(handle, "big.bin"), 0);
  // Ten bytes at the start are enough, as the whole stored range was marked.
  EXPECT_FALSE(IsFileRangeLocal(handle, "big.bin", 0, 10));
  EXPECT_FALSE(MarkArchiveFileRemote(handle, "missing.bin"));
}

// An open file's amounts are those of its name, before and after it is read.
TEST_F(ArchiveFileLocalityTest, OpenFileAmountsFollowItsBlock) {
  const std::string big = Pattern(200000, 7);
  // The small file is listed first, so that an amount taken from the wrong block would show as 300
  // bytes instead of 200000.
  archive_testing::ArchiveLayout layout =
      archive_api_testing::WithListfile({{"small.bin", Pattern(300, 8)}, {"big.bin", big}});
  const ArchiveHandle handle = OpenStreamed(archive_testing::BuildArchive(layout).bytes);
  ASSERT_NE(handle, 0u);
  ArchiveFileHandle* file = nullptr;
  ASSERT_EQ(SFileOpenFileEx(handle, "big.bin", nullptr, 0, &file, nullptr, kAnyStoredSize), 1);
  auto amounts = [&](bool open) {
    // Starts from zero on each call, since both functions add to the sums they are given.
    uint64_t local = 0, total = 0;
    if (open)
      AddOpenFileLocalAmount(file, &local, &total);
    else
      AddFileLocalAmount(handle, "big.bin", &local, &total);
    return std::make_pair(local, total);
  };
  // The open file's block index and the lookup by name must lead to the same range.
  EXPECT_EQ(amounts(true), amounts(false));
  EXPECT_EQ(amounts(true).second, big.size());
  EXPECT_LT(amounts(true).first, big.size());

  std::string out(big.size(), '\0');
  uint32_t read = 0;
  ASSERT_TRUE(SFileReadFile(file, out.data(), static_cast<uint32_t>(out.size()), &read));
  Settle(handle);
  EXPECT_EQ(amounts(true), std::make_pair(uint64_t(big.size()), uint64_t(big.size())));
  EXPECT_EQ(amounts(true), amounts(false));
  SFileCloseFile(file);

  // Nonzero starting values show that a null handle leaves the sums alone instead of clearing
  // them.
  uint64_t local = 5, total = 7;
  AddOpenFileLocalAmount(nullptr, &local, &total);
  EXPECT_EQ(std::make_pair(local, total), std::make_pair(uint64_t(5), uint64_t(7)));
}

TEST_F(ArchiveFileLocalityTest, LogicalRangesAreFetchedOnRequest) {
  const std::string big = Pattern(300000, 4);
  const std::string packed = Pattern(100000, 5);
  archive_testing::BuilderFile compressed{"packed.bin", packed};
  compressed.sectored = true;
  compressed.tableWithSpareEntry = true;
  archive_testing::ArchiveLayout layout =
      archive_api_testing::WithListfile({{"big.bin", big}, compressed, {"other.bin", Pattern(70000, 6)}});
  const ArchiveHandle handle = OpenStreamed(archive_testing::BuildArchive(layout).bytes);
  ASSERT_NE(handle, 0u);

  EXPECT_FALSE(IsLogicalLocal(handle, "big.bin", 100000, 50000));
  uint64_t local = 0, total = 0;
  GetLogicalLocalAmount(handle, "big.bin", 100000, 50000, &local, &total);
  // Logical amounts count the bytes asked for, here exactly 50000.
  EXPECT_EQ(total, 50000u);
  EXPECT_LT(local, total);

  // Synchronous: the range and nothing else.
  int32_t status = -1;
  ASSERT_TRUE(MakeLogicalLocal(handle, "big.bin", 100000, 50000, true, &status, nullptr, 0));
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(IsLogicalLocal(handle, "big.bin", 100000, 50000));
  // Lies 50000 bytes past the end of the fetched range at 150000, so it would be local only if far
  // more than the request had been fetched.
  EXPECT_FALSE(IsLogicalLocal(handle, "big.bin", 200000, 1000));
  // Reset first, because the amounts are added to what is there.
  local = total = 0;
  GetLogicalLocalAmount(handle, "big.bin", 100000, 50000, &local, &total);
  EXPECT_EQ(local, total);
  // The file ends at 300000; a range wholly past the end has nothing to fetch and succeeds.
  EXPECT_TRUE(MakeLogicalLocal(handle, "big.bin", 400000, 10, true, &status, nullptr, 0));  // beyond the end

  // Asynchronous, the whole file: the callback completes once everything arrived.
  std::promise<bool> whole;
  std::future<bool> wholeDone = whole.get_future();
  ASSERT_TRUE(MakeFileLocal("big.bin", false, nullptr, new PromisedCallback(&whole), 0));
  // The time limit turns a callback that never comes into a failed test instead of a hang.
  ASSERT_EQ(wholeDone.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(wholeDone.get());
  EXPECT_EQ(AreArchiveFilesLocal(handle, "big.bin"), 1);

  // A compressed file's range needs its sector table first: the request
  // fetches the table, then maps the range and fetches its stored bytes.
  std::promise<bool> mapped;
  std::future<bool> mappedDone = mapped.get_future();
  // No status pointer is passed: the outcome arrives through the callback.
  ASSERT_TRUE(MakeLogicalLocal(handle, "packed.bin", 40000, 1000, false, nullptr, new PromisedCallback(&mapped), 0));
  ASSERT_EQ(mappedDone.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(mappedDone.get()) << archive_testing::NewestErrorText();
  Settle(handle);
  EXPECT_TRUE(IsLogicalLocal(handle, "packed.bin", 40000, 1000)) << archive_testing::NewestErrorText();

  // Ranges and blocks of stored bytes.
  ASSERT_TRUE(MakeFileRangeLocal(handle, "other.bin", 0, 70000, true, &status, nullptr, 0));
  EXPECT_EQ(AreArchiveFilesLocal(handle, "other.bin"), 1);
  // An invalid handle succeeds here, in line with IsBlockLocal, while an unknown name in the next
  // line fails.
  EXPECT_TRUE(MakeBlockLocal(0x7777, 0, 0, 10, true));
  EXPECT_FALSE(MakeFileRangeLocal(handle, "missing.bin", 0, 1, true, &status, nullptr, 0));
}

// A delta is local only with every base of its chain, each found by name and
// digest in the archives searched after the one that holds the level above.
TEST_F(ArchiveFileLocalityTest, DeltaChainsAreFollowedToTheirPlainBase) {
  // Three lengths as well as three contents, so that a level can be recognised by its size.
  const std::vector<std::string> v = {Pattern(3000, 7), Pattern(3100, 8), Pattern(3200, 9)};
  struct Case {
    const char* what;
    std::vector<int> levels;  // archives opened, by chain level (0 = the plain base)
    bool selfPatch;           // the top patch claims to turn its result into itself
    int expected;
  };
  // With the middle level absent, the plain data.bin of level 0 is still open, but its digest is
  // that of v[0] and not the v[1] the top delta asks for, so the walk must fail instead of
  // skipping a level.
  const Case cases[] = {
      {"whole chain", {0, 1, 2}, false, 1},
      {"base missing under two deltas", {1, 2}, false, -1},
      {"middle missing", {0, 2}, false, -1},
      {"delta of itself", {0, 1, 2}, true, -1},
  };
  for (const Case& c : cases) {
    std::vector<ArchiveHandle> handles;
    for (int level : c.levels) {
      const bool self = c.selfPatch && level == 2;
      // For the self case the top patch runs from v[2] to v[2]. Its base and result digests are
      // then equal, which FindNextDeltaBase answers with 2 and the walk with -1.
      const std::string* from = level == 0 ? nullptr : self ? &v[2] : &v[level - 1];
      const std::string path =
          WriteArchive(std::string(c.what) + std::to_string(level) + ".arc", ChainLevel(v[level], from));
      // The second argument rises with the level, so that a search across the open archives meets
      // the top delta first.
      handles.push_back(Open(path, static_cast<uint32_t>(level + 1)));
    }
    // Handle 0 searches the open archives, and the next line starts from the topmost one; both
    // have to end the same way.
    EXPECT_EQ(AreArchiveFilesLocal(0, "data.bin"), c.expected) << c.what;
    EXPECT_EQ(AreArchiveFilesLocal(handles.back(), "data.bin"), c.expected) << c.what;
    for (ArchiveHandle handle : handles) {
      // Closed after each case, or the next search through handle 0 would find these levels as
      // well.
      SFileCloseArchive(handle);
      Forget(handle);
    }
  }

  // The walk itself: each step lands in the archive that holds the base.
  std::vector<ArchiveHandle> handles;
  for (int level = 0; level < 3; ++level)
    handles.push_back(Open(WriteArchive("walk" + std::to_string(level) + ".arc",
                                        ChainLevel(v[level], level == 0 ? nullptr : &v[level - 1])),
                           static_cast<uint32_t>(level + 1)));
  FileLocation location;
  // The search starts at the top level, and each step below moves the same location one archive
  // down, from handles[2] to handles[0].
  ASSERT_TRUE(FindFileLocation(0, "data.bin", nullptr, 0, &location));
  EXPECT_EQ(location.handle, handles[2]);
  ASSERT_EQ(FindNextDeltaBase(&location, "data.bin"), 1);
  EXPECT_EQ(location.handle, handles[1]);
  EXPECT_EQ(location.entry.fileSize, v[1].size());
  ASSERT_EQ(FindNextDeltaBase(&location, "data.bin"), 1);
  EXPECT_EQ(location.handle, handles[0]);
  EXPECT_EQ(location.entry.fileSize, v[0].size());
  // The plain base has no patch flag, so the walk ends with 0 and not with an error.
  EXPECT_EQ(FindNextDeltaBase(&location, "data.bin"), 0);
}

// A local delta over a streamed base: the delta is not local until its base
// arrived, and fetching the delta's file fetches the base with it.
TEST_F(ArchiveFileLocalityTest, AStreamedBaseDecidesTheLocalityOfItsDelta) {
  const std::string base = Pattern(150000, 10);
  std::string changed = base;
  // XOR with a nonzero value changes every byte it touches: 151 of the 150000, at 0, 997, 1994 and
  // so on. The length stays the same.
  for (size_t i = 0; i < changed.size(); i += 997) changed[i] = static_cast<char>(changed[i] ^ 0x5A);
  const ArchiveHandle baseArchive = OpenStreamed(archive_testing::BuildArchive(ChainLevel(base, nullptr)).bytes);
  ASSERT_NE(baseArchive, 0u);
  const ArchiveHandle deltaArchive = Open(WriteArchive("delta.arc", ChainLevel(changed, &base)), 2);
  ASSERT_NE(deltaArchive, 0u);

  // The delta's own archive is a complete local file, so the 0 comes from the base one level down.
  EXPECT_EQ(AreArchiveFilesLocal(deltaArchive, "data.bin"), 0);
  EXPECT_EQ(AreArchiveFilesLocal(baseArchive, "data.bin"), 0);
  int32_t status = -1;
  ASSERT_TRUE(MakeFileLocal("data.bin", true, &status, nullptr, 0));
  // Only the base is streamed, so only its archive needs the flush.
  Settle(baseArchive);
  // Shows that the base came over the network.
  EXPECT_GT(Requests(), 0u);
  EXPECT_EQ(AreArchiveFilesLocal(baseArchive, "data.bin"), 1);
  // Starts at the delta, which is searched first, and now finds both levels local.
  EXPECT_EQ(AreArchiveFilesLocal(0, "data.bin"), 1);

  void* buffer = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(SFileLoadFile(0, "data.bin", &buffer, &size, 0, 0)) << archive_testing::NewestErrorText();
  // Rebuilding the changed content proves that the fetched base is intact, beyond merely being
  // reported as local.
  EXPECT_TRUE(std::string(static_cast<const char*>(buffer), size) == changed);
  SFileUnloadFile(buffer);
}

}  // namespace
}  // namespace Corvanta::Streaming
