/*
 * Checks the manifest reader from text in memory, from local files and over HTTP, then the
 * linking, listing, server choice and writing built on what was read. Most tests parse a short
 * text with Parse, call Resolve where names must be linked, and compare the public fields or query
 * results. Failures are also checked through the messages pushed to the shared error state, which
 * is why ClearErrors comes before a count. The network tests run against a local nginx or a
 * scripted server, with retry delays cut to 1 ms so that repeated attempts stay short.
 */
#include "base/streaming/manifest/ManifestInfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file/ErrorState.h"
#include "base/hash/Hex.h"
#include "base/hash/MD5.h"
#include "base/streaming/core/FileKey.h"
#include "base/streaming/url/Download.h"
#include "base/string/Search.h"
#include "peers/cdn/NginxServer.h"
#include "qhl_dl2/testsupport/ScriptedServer.h"

namespace Corvanta::Streaming {
namespace {

namespace fs = std::filesystem;
using namespace Manifests;

// In nanoseconds, the unit of the times in a SchedulePoint.
constexpr int64_t kHour = 3600LL * 1000000000LL;

// Follows the error chain from its head; nodes that carry no message are left out.
std::vector<std::string> Messages() {
  std::vector<std::string> out;
  for (ErrorChain* node = GetErrorState().chain; node; node = node->next)
    if (node->message) out.emplace_back(node->message);
  return out;
}

// Counts whole messages equal to the text, so a message with a file name in it must be given in
// full.
size_t CountMessages(const std::string& text) {
  std::vector<std::string> all = Messages();
  return static_cast<size_t>(std::count(all.begin(), all.end(), text));
}

// Without this, messages of an earlier case would be counted in the next one.
void ClearErrors() { GetErrorState().SetChain(nullptr); }

// Takes the text by value because the reader parses in place: it works on a copy, and the string's
// terminator is the text[length] it needs.
bool Parse(ManifestInfo* manifest, std::string text) {
  return manifest->ReadDirectFileFromBuffer(text.data(), static_cast<int64_t>(text.size()));
}

std::string Md5Hex(const std::string& data) {
  uint8_t digest[16];
  Corvanta::Hash::MD5(digest, data.data(), data.size());
  // 16 bytes make 32 digits, plus the terminator.
  char hex[33];
  Corvanta::Hash::DigestToHex(digest, hex, sizeof hex);
  return hex;
}

// A directory for the running test, removed with the object. The process id and the test name keep
// parallel runs and different tests apart. It must be made inside a test, since the name comes
// from current_test_info().
struct Folder {
  std::string path = fs::temp_directory_path() / ("qh-manifest-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
  Folder() { fs::create_directories(path); }
  ~Folder() { fs::remove_all(path); }
  std::string Write(const std::string& name, const std::string& text) const {
    // Lets a name such as "inc/one.txt" bring its own subfolder.
    fs::create_directories(fs::path(path + "/" + name).parent_path());
    // Binary mode keeps the bytes as given, which the digest checks depend on. The temporary
    // stream closes at the end of the statement, so the file is complete when the path is
    // returned.
    std::ofstream(path + "/" + name, std::ios::binary) << text;
    return path + "/" + name;
  }
};

TEST(ManifestFormatTest, LinesAreTrimmedAndTagsIgnoreCase) {
  ManifestInfo manifest;
  manifest.baseFolder = "/games";
  ASSERT_TRUE(Parse(&manifest,
                    "  FILE =  Data/Archive.bin \r\n"
                    "\tNAME\t= archive.bin.remote\n"
                    "\tsize = 12345\r\r\n"
                    "\tpath=a=lost=kept\n"
                    "   \n"
                    "\ttag=hd\n\ttag=de\n"));
  ASSERT_EQ(manifest.files.size(), 1u);
  const FileItem& file = manifest.files.begin()->second;
  EXPECT_EQ(file.itemName, "Data/Archive.bin");
  EXPECT_EQ(file.name, "archive.bin.remote");
  EXPECT_EQ(file.size, 12345);
  EXPECT_EQ(file.path, "kept");  // the text between the first and last "=" is lost
  EXPECT_EQ(file.localPath, "/games/Data/Archive.bin");
  EXPECT_EQ(file.tags, (std::vector<std::string>{"hd", "de"}));
  // The key made from the lower-case name matches the item declared as "Data/Archive.bin", so keys
  // ignore case.
  EXPECT_EQ(manifest.files.begin()->first, FileStack_Streaming::GetFileKey("data/archive.bin"));
}

TEST(ManifestFormatTest, ReadOutcomes) {
  struct Case {
    const char* what;
    const char* text;
    bool ok;
    std::string message;  // expected among the pushed messages
    size_t times;
  };
  // A refused item also costs a message for each of its attribute lines: the unknown tag with two
  // attributes gives 3, the outside file with its size gives 2, the absolute one without
  // attributes gives 1. Those reads still succeed, while a line without "=" or version 1 fails the
  // whole read.
  const Case cases[] = {
      {"a line without =", "server=a\nnot a tag line\n", false,
       "ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed", 1},
      {"version 1", "version=1\nserver=a\n", false, "", 0},
      {"version 0", "version=0\nserver=a\n", true, "", 0},
      {"version 2", "version=2\nserver=a\n", true, "", 0},
      {"unknown tag and its attributes", "gadget=x\n\tlocation=y\n\tmaxretry=3\nserver=a\n", true,
       "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed", 3},
      {"empty text", "", true, "", 0},
      {"a file named outside the base folder", "file=../../etc/passwd\n\tsize=5\n", true,
       "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed", 2},
      {"an absolute file name", "file=/etc/passwd\n", true,
       "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed", 1},
  };
  for (const Case& c : cases) {
    ClearErrors();
    ManifestInfo manifest;
    EXPECT_EQ(Parse(&manifest, c.text), c.ok) << c.what;
    // An empty message means that the case checks no message count.
    if (!c.message.empty()) {
      EXPECT_EQ(CountMessages(c.message), c.times) << c.what;
    }
    // The description selects this check: a case with "file" in its text must leave no file
    // behind.
    if (std::string(c.what).find("file") != std::string::npos) {
      EXPECT_TRUE(manifest.files.empty()) << c.what;
    }
    // One digest is recorded per text read, even when the read fails or the text is empty.
    EXPECT_EQ(manifest.digests.size(), 1u) << c.what;
  }
}

TEST(ManifestScheduleTest, TimeslotsShapeTheServersDay) {
  struct Case {
    const char* slot;
    std::vector<SchedulePoint> schedule;
  };
  // The cases take the three branches of AddTimeslot: a slot over midnight, equal times for the
  // whole day, and a slot within the day, where 9:00 to 17:00 at usage 0 leaves 100 before and
  // after it.
  const Case cases[] = {
      {"\tstarttime=22:00\n\tendtime=6:00\n\tusage=10\n", {{0, 10}, {6 * kHour, 100}, {22 * kHour, 10}}},
      {"\tstarttime=8:30\n\tendtime=8:30\n\tusage=40\n", {{0, 40}}},
      {"\tstarttime=9:00\n\tendtime=17:00\n\tusage=0\n", {{0, 100}, {9 * kHour, 0}, {17 * kHour, 100}}},
  };
  for (const Case& c : cases) {
    ManifestInfo manifest;
    ASSERT_TRUE(Parse(&manifest, std::string("timeslot=t\n") + c.slot +
                                     "server=s\n\tlocation=http://127.0.0.1:1/\n\ttimeslotid=t\n"));
    ASSERT_TRUE(manifest.Resolve());
    EXPECT_EQ(manifest.servers["s"].schedule, c.schedule) << c.slot;
  }
  // A server that names an unknown timeslot still parses; the missing name is found when Resolve
  // links it.
  ManifestInfo missing;
  ASSERT_TRUE(Parse(&missing, "server=s\n\ttimeslotid=none\n"));
  EXPECT_FALSE(missing.Resolve());
}

// Returns whatever the test's own variable holds, so the draw can be changed after the manifest
// has taken the generator. The variable must outlive the manifest's use of it, and its value must
// suit the range asked for, as the argument is ignored.
class FixedRandom : public ManifestRandomNumberGenerator {
 public:
  explicit FixedRandom(int* value) : value_(value) {}
  int Next(int) override { return *value_; }

 private:
  int* value_;
};

TEST(ManifestServerTest, DrawFollowsUsage) {
  ManifestInfo manifest;
  int value = 0;
  manifest.SetRandom(std::make_unique<FixedRandom>(&value));
  // Equal start and end times make the usages hold all day, so the result does not depend on when
  // the test runs.
  ASSERT_TRUE(Parse(&manifest,
                    "timeslot=low\n\tstarttime=0:00\n\tendtime=0:00\n\tusage=30\n"
                    "timeslot=high\n\tstarttime=0:00\n\tendtime=0:00\n\tusage=70\n"
                    "server=a\n\tlocation=http://a.test/\n\ttimeslotid=low\n"
                    "server=b\n\tlocation=http://b.test/\n\ttimeslotid=high\n"
                    "server=off\n\tlocation=http://off.test/\n\ttimeslotid=none-yet\n"));
  // The result is not checked because server "off" names a timeslot that does not exist.
  manifest.Resolve();
  manifest.servers["off"].active = false;
  // Usages of 30 and 70 share out the numbers 0 to 99: below 30 picks a, from 30 on picks b. The
  // values sit on both edges of each share.
  for (int r : {0, 29, 30, 99}) {
    value = r;
    EXPECT_EQ(manifest.ChooseServer({}), r < 30 ? "http://a.test/" : "http://b.test/") << r;
  }
  value = 10;
  // The one server named is inactive, so there is nothing to choose from; naming "a" as well makes
  // a choice possible.
  EXPECT_EQ(manifest.ChooseServer({"off"}), "");
  EXPECT_EQ(manifest.ChooseServer({"off", "a"}), "http://a.test/");
  // Server a was chosen three times (0, 29 and the draw by name) and b twice (30 and 99). The draw
  // that found no server counts for neither, and the inactive server is not listed.
  EXPECT_EQ(manifest.GetServerState(), "b,0,a,3,1,b,2,1");
}

TEST(ManifestServerTest, RetriesAndDeactivation) {
  ManifestInfo manifest;
  ASSERT_TRUE(Parse(&manifest,
                    "server=a\n\tlocation=http://a.test/\n\tmaxretry=3\n\tcandeactivate=1\n"
                    "server=b\n\tlocation=http://b.test/\n"
                    "file=f.bin\n\tsize=10\n"));
  const int32_t key = FileStack_Streaming::GetFileKey("f.bin");
  // The URL is matched to a server's location ignoring case. Server b gives no maxretry and gets
  // the default of 5; a URL of no known server, or an unknown file key, gives 10.
  EXPECT_EQ(manifest.GetMaxRetry("HTTP://A.TEST/x/f.bin", key), 3);
  EXPECT_EQ(manifest.GetMaxRetry("http://b.test/f.bin", key), 5);
  EXPECT_EQ(manifest.GetMaxRetry("http://c.test/f.bin", key), 10);
  EXPECT_EQ(manifest.GetMaxRetry("http://a.test/f.bin", key + 1000), 10);
  // Server a set candeactivate=1, which is what permits this.
  manifest.DeactivateServer("http://a.test/f.bin", key);
  manifest.DeactivateServer("http://b.test/f.bin", key);
  EXPECT_FALSE(manifest.servers["a"].active);
  EXPECT_TRUE(manifest.servers["b"].active);  // may not be deactivated
}

TEST(ManifestListTest, ListingsTagsAndLookups) {
  Folder folder;
  ManifestInfo manifest;
  manifest.baseFolder = folder.path;
  ASSERT_TRUE(Parse(&manifest,
                    "serverpath=p\n\tpath=/cdn/data/\n"
                    "file=Data/a.bin\n\tname=a.bin\n\tsize=10\n\tpath=p\n"
                    "file=Data/Sub/b.bin\n\tname=b.bin\n\tsize=20\n\ttag=hd\n"
                    "file=Data/empty.bin\n\tsize=0\n"
                    "file=top.bin\n\tsize=5\n\ttag=hd\n\ttag=de\n"));
  ASSERT_TRUE(manifest.Resolve());
  // Four files are declared, but the one of size 0 is not listed.
  EXPECT_EQ(manifest.ListLocalPaths().size(), 3u);
  // The folder is matched ignoring case, and the result holds names of files directly in it:
  // Data/Sub/b.bin is absent.
  EXPECT_EQ(manifest.ListDirectory((folder.path + "/DATA").c_str()), std::vector<std::string>{"a.bin"});
  // Subfolders are listed at every depth, relative to the folder asked for and with a closing
  // slash.
  EXPECT_EQ(manifest.ListSubdirectories(folder.path.c_str()), (std::vector<std::string>{"Data/", "Data/Sub/"}));
  std::vector<FileRecord> records = manifest.ListFiles();
  ASSERT_EQ(records.size(), 3u);
  // Found by its size, so that the test does not rely on the order of the listing.
  auto a = std::find_if(records.begin(), records.end(), [](const FileRecord& r) { return r.size == 10; });
  ASSERT_NE(a, records.end());
  // Resolve replaced the name "p" by the server path's text, and the listing appended the file's
  // name.
  EXPECT_EQ(a->remotePath, "/cdn/data/a.bin");
  EXPECT_NE(manifest.FindFile("data/A.BIN"), nullptr);

  // A file stays when it has no tags or when its tags are all among those given: a.bin and b.bin
  // remain.
  manifest.ApplyTags({"hd"});
  EXPECT_EQ(manifest.ListLocalPaths().size(), 2u);                 // top.bin also needs "de"
  const int32_t top = FileStack_Streaming::GetFileKey("top.bin");  // files are keyed by their item name
  // An excluded file can still be reached by its key.
  EXPECT_NE(manifest.GetExcludedFile(top), nullptr);
  // With no tags given, the untagged a.bin alone remains, and a lookup by name no longer finds an
  // excluded file.
  manifest.ApplyTags({});
  EXPECT_EQ(manifest.ListLocalPaths().size(), 1u);
  EXPECT_EQ(manifest.FindFile("top.bin"), nullptr);
}

TEST(ManifestWriteTest, WrittenManifestReadsBack) {
  Folder folder;
  ManifestInfo manifest;
  // The maxretry, the parameter and the file of size 0 are there to show what writing leaves out.
  ASSERT_TRUE(Parse(&manifest,
                    "version=3\n"
                    "transport=t\n\tmd5size=1024\n\tsplitsize=4096\n"
                    "server=s\n\tlocation=http://s.test/\n\tmaxretry=2\n"
                    "serverpath=p\n\tpath=/base/\n"
                    "parameter=q\n\tvalue=1\n"
                    "file=w.bin\n\tname=w.remote\n\tsize=99\n\tfileversion=4\n\tflags=2\n\tpath=p\n"
                    "\ttransportitem=t\n\tpriority=0\n\ttag=x\n"
                    "file=zero.bin\n\tsize=0\n"));
  const std::string path = folder.path + "/written.txt";
  ASSERT_TRUE(manifest.WriteManifest(path.c_str()));
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The expected text fixes the order of the sections (version, transports, servers, server paths,
  // files) and the CRLF line ends. The manifest has not been resolved, so path is still the name
  // "p".
  EXPECT_EQ(text,
            "version=3\r\n"
            "transport=t\r\n\tmd5size=1024\r\n\tsplitsize=4096\r\n"
            "server=s\r\n\tlocation=http://s.test/\r\n"
            "serverpath=p\r\n\tpath=/base/\r\n"
            "file=w.bin\r\n\tname=w.remote\r\n\tsize=99\r\n\tfileversion=4\r\n\tflags=2\r\n\tpath=p\r\n"
            "\ttransportitem=t\r\n\tpriority=0\r\n\ttag=x\r\n");
  ManifestInfo back;
  ASSERT_TRUE(back.ReadDirectFile(path.c_str()));
  ASSERT_TRUE(back.Resolve());
  EXPECT_EQ(back.version, 3);
  EXPECT_EQ(back.servers["s"].location, "http://s.test/");
  EXPECT_EQ(back.servers["s"].maxRetry, 5);  // not written
  EXPECT_EQ(back.transports["t"].values.splitSize, 4096);
  ASSERT_EQ(back.files.size(), 1u);
  // Resolve has now replaced the name by the path it stands for.
  EXPECT_EQ(back.files.begin()->second.path, "/base/");
  // Compares addresses: the file points at the values held by the manifest's own transport item,
  // not at a copy.
  EXPECT_EQ(back.files.begin()->second.transport, back.GetTransport("t"));
  // With a single text read, the manifest's hash is the MD5 of that file's bytes.
  EXPECT_EQ(back.GetManifestHash(), Md5Hex(text));
}

TEST(ManifestIncludeTest, DigestsInNames) {
  const std::string data = "server=a\n";
  const std::string hex = Md5Hex(data);
  const std::string lower = Corvanta::String::ToLower(hex);
  struct Case {
    std::string name;
    bool valid;
    bool warned;
  };
  // A digest is found before an extension or at the end of the name, after either kind of
  // separator and in either case. One that does not match the data is refused, while a name
  // without a full one, such as 31 digits, is accepted with a warning.
  const Case cases[] = {
      {"dir/part-" + hex + ".txt", true, false},
      {"dir\\part-" + lower, true, false},
      {"part-" + std::string(32, '0') + ".txt", false, false},
      {"part.txt", true, true},
      {"part-" + hex.substr(0, 31), true, true},
  };
  for (const Case& c : cases) {
    ClearErrors();
    EXPECT_EQ(ManifestInfo::ValidateMD5(c.name.c_str(), data.data(), data.size()), c.valid) << c.name;
    // The warning names the file without its folders, so the part after the last separator is cut
    // out here; a name with no separator is used whole.
    std::string base =
        c.name.substr(c.name.find_last_of("/\\") == std::string::npos ? 0 : c.name.find_last_of("/\\") + 1);
    EXPECT_EQ(CountMessages("ValidateMD5 - Warning, failed to find MD5 from " + base), c.warned ? 1u : 0u) << c.name;
  }
}

TEST(ManifestIncludeTest, LocalIncludesCyclesAndDepth) {
  Folder folder;
  char cwd[1024];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Include names are relative to the working directory, so the test moves into its folder and
  // goes back at the end, before the folder is removed.
  ASSERT_EQ(chdir(folder.path.c_str()), 0);
  folder.Write("top.txt", "server=top\nmanifest=inc/one.txt\nserver=after\n");
  folder.Write("inc/one.txt", "server=one\n");
  // Two files that include each other, which must be refused rather than followed round.
  folder.Write("cycle.txt", "server=c\nmanifest=cycle2.txt\n");
  folder.Write("cycle2.txt", "manifest=cycle.txt\n");
  std::string chain;
  // Twelve includes nest below d0.txt: more than the default limit of 8, fewer than the 20 set at
  // the end of the test.
  for (int i = 0; i < 12; ++i)
    folder.Write("d" + std::to_string(i) + ".txt", "manifest=d" + std::to_string(i + 1) + ".txt\n");
  folder.Write("d12.txt", "server=deep\n");
  folder.Write("escape.txt", "manifest=../outside.txt\n");
  folder.Write("absolute.txt", "manifest=" + folder.path + "/inc/one.txt\n");

  ManifestInfo ok;
  EXPECT_TRUE(ok.ReadManifest("top.txt"));
  // The "after" server shows that reading goes on in the outer manifest once the include is done.
  EXPECT_EQ(ok.servers.size(), 3u);
  // One digest for the outer file and one for the include.
  EXPECT_EQ(ok.digests.size(), 2u);

  for (const char* refused : {"cycle.txt", "d0.txt", "escape.txt", "absolute.txt"}) {
    ClearErrors();
    ManifestInfo manifest;
    EXPECT_FALSE(manifest.ReadManifest(refused)) << refused;
    // A lower bound, since a failure deep in a chain may be reported again by the manifests around
    // it.
    EXPECT_GE(CountMessages("ManifestInfo::ReadDirectFileFromBuffer - manifest tag failed"), 1u) << refused;
  }
  ManifestInfo shallow;
  shallow.SetMaxIncludeDepth(20);
  EXPECT_TRUE(shallow.ReadManifest("d0.txt"));
  ASSERT_EQ(chdir(cwd), 0);
}

// An nginx that serves a temporary folder. The folder is declared first, so it exists before the
// server starts and is removed after the server is gone. If the start fails, nginx stays null, so
// tests assert it before they call Url.
struct Cdn {
  Folder folder;
  std::unique_ptr<peers::NginxServer> nginx;
  Cdn() {
    peers::NginxOptions options;
    options.root = folder.path;
    std::string error;
    nginx = peers::NginxServer::Start(options, &error);
  }
  std::string Url(const std::string& name) const { return nginx->BaseUrl() + "/" + name; }
};

TEST(ManifestIncludeTest, RemoteManifestsAndPartialIncludes) {
  Cdn cdn;
  ASSERT_TRUE(cdn.nginx);
  const std::string part = "file=streamed.bin\n\tsize=7\n";
  // The name carries the MD5 of the content, so the include has to pass ValidateMD5.
  const std::string partName = "m/part-" + Md5Hex(part) + ".txt";
  cdn.folder.Write(partName, part);
  // The server's location followed by the partial's name gives the URL of the part.
  cdn.folder.Write("m/top.txt",
                   "server=cdn\n\tlocation=" + cdn.nginx->BaseUrl() + "/\nmanifest_partial=" + partName + "\n");

  ManifestInfo manifest;
  // A successful load also writes the fallback file, which the rest of the test reads.
  ASSERT_TRUE(
      manifest.LoadManifest(cdn.Url("m/top.txt").c_str(), "/games", (cdn.folder.path + "/fallback.txt").c_str()));
  EXPECT_EQ(manifest.files.size(), 1u);
  EXPECT_FALSE(manifest.loadedFromCache);
  EXPECT_EQ(manifest.digests.size(), 2u);

  // The fallback copy is what loads when the server cannot be read.
  // The process's manifest is the same reader behind free functions.
  ASSERT_TRUE(Streaming::LoadManifest((cdn.folder.path + "/fallback.txt").c_str(), "/games", nullptr));
  // The copy holds the included file's own entry, so it loads without fetching the part again.
  EXPECT_EQ(ListManifestLocalPaths(), std::vector<std::string>{"/games/streamed.bin"});
  EXPECT_EQ(GetManifestHash().size(), 32u);
  DestroyGlobalManifest();
  // Asking again after the destruction makes a new, empty manifest, which the second call then
  // destroys.
  EXPECT_TRUE(ListManifestFiles().empty());
  DestroyGlobalManifest();

  ManifestInfo offline;
  // The URL does not exist, and its attempts fail before the fallback is taken; the short delay
  // keeps that quick.
  offline.SetRetryDelayMs(1);
  ASSERT_TRUE(
      offline.LoadManifest(cdn.Url("m/missing.txt").c_str(), "/games", (cdn.folder.path + "/fallback.txt").c_str()));
  EXPECT_TRUE(offline.loadedFromCache);
  EXPECT_EQ(offline.files.size(), 1u);
}

TEST(ManifestWriteTest, FallbackCopyOfAResolvedManifestLoads) {
  Folder folder;
  const std::string source = folder.Write("source.txt",
                                          "serverpath=p\n\tpath=/cdn/data/\n"
                                          "file=a.bin\n\tname=a.remote\n\tsize=10\n\tpath=p\n");
  const std::string fallback = folder.path + "/fallback.txt";
  ManifestInfo first;
  // Loads from the source and leaves the fallback copy behind. The next load names a source that
  // does not exist, so its data can come from the copy alone.
  ASSERT_TRUE(first.LoadManifest(source.c_str(), folder.path.c_str(), fallback.c_str()));
  ManifestInfo second;
  ASSERT_TRUE(second.LoadManifest((folder.path + "/gone.txt").c_str(), folder.path.c_str(), fallback.c_str()));
  EXPECT_TRUE(second.loadedFromCache);
  ASSERT_EQ(second.ListFiles().size(), 1u);
  // The server path must appear once and in full, although the copy comes from a manifest whose
  // names were already linked.
  EXPECT_EQ(second.ListFiles()[0].remotePath, "/cdn/data/a.remote");
}

TEST(ManifestIncludeTest, WrongDigestIsFetchedTenTimesThenRefused) {
  Cdn cdn;
  ASSERT_TRUE(cdn.nginx);
  // The digest in the name does not belong to the content, so every download succeeds but fails
  // validation.
  const std::string name = "part-" + std::string(32, 'A') + ".txt";
  cdn.folder.Write(name, "server=x\n");
  ClearErrors();
  ManifestInfo manifest;
  manifest.SetRetryDelayMs(1);
  Corvanta::URL::ServerList* list = new Corvanta::URL::ServerList;
  // The list is counted by references: the test holds one during the call and gives it up with
  // Release, not delete.
  list->AddRef();
  list->AddServer((cdn.nginx->BaseUrl() + "/").c_str());
  EXPECT_FALSE(manifest.ReadIndirectFile(list, name.c_str()));
  list->Release();
  EXPECT_EQ(CountMessages("ReadIndirectFile - MD5 validation failed for " + name), 10u);
  // The downloads themselves raised no error, so the final message says so, once after the ten
  // attempts.
  EXPECT_EQ(CountMessages("FileManifest::ReadIndirectFile - DownloadURL failed with no error"), 1u);
  // Ten lines in the server's log show that the file was fetched anew for each attempt.
  const std::string log = cdn.nginx->WaitForAccessLog(10);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 10);

  // After a cancel the same manifest refuses further downloads.
  manifest.CancelDownloads();
  EXPECT_FALSE(manifest.ReadManifestFromUrl(cdn.Url(name).c_str()));
}

// A server that never answers holds an include only as long as the capped
// time-outs and the limit of the whole walk allow, not for ever-doubling ones.
TEST(ManifestIncludeTest, TimeOutsAreCappedAndTheWalkIsBounded) {
  qhl::testing::ScriptedServer server(120);
  ASSERT_NE(server.Port(), 0u);
  struct Case {
    const char* what;
    uint32_t maxTimeoutMs, walkMs;
    double boundSeconds;  // doubling without a cap: 100 ms * (2^10 - 1), over 100 s
  };
  // With the cap, ten attempts wait 100 + 9 * 200 = 1900 ms plus short pauses. With the walk
  // limit, the time-outs 100, 200 and 400 use up 700 ms, and the next one of 800 would pass the
  // 1000 allowed. The bounds leave room for a slow machine.
  const Case cases[] = {
      {"time-out capped", 200, 600000, 12},
      {"walk limited", 600000, 1000, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearErrors();
    ManifestInfo manifest;
    manifest.SetRetryDelayMs(1);
    manifest.SetIncludeTimeouts(100, c.maxTimeoutMs, c.walkMs);
    // A steady clock, so a change of the system time cannot disturb the measurement.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(
        manifest.ReadManifestFromUrl(("http://127.0.0.1:" + std::to_string(server.Port()) + "/stall").c_str()));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, c.boundSeconds);
  }
}

// What the scripted server's last flood handed to the kernel: -1 while it is still sending.
long long FloodedBytes(uint32_t port) {
  // A small synchronous download that keeps the body it receives, here a number written as text.
  struct Ask : Corvanta::URL::DownloadCallback {
    std::string body;
    bool WantsContent() override { return true; }
    void OnStatusCode(int) override {}
    uint32_t GetTimeoutMs() override { return 10000; }
    bool IsCancelled() override { return false; }
    bool IsSynchronous() override { return true; }
    void Wait() override {}
    bool OnData(const uint8_t* bytes, uint32_t length) override {
      body.assign(reinterpret_cast<const char*>(bytes), length);
      return true;
    }
    void OnComplete(Corvanta::URL::DownloadResult) override {}
  };
  // Asks up to 200 times with 50 ms between, about 10 s of pauses, because the server may still be
  // sending when the client has already given up.
  for (int i = 0; i < 200; ++i) {
    Ask ask;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/m/flooded/0";
    if (Corvanta::URL::StartDownload(url.c_str(), &ask) && ask.body != "-1") return std::stoll(ask.body);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

// An include whose body never ends (or announces more than a manifest holds)
// fails like any other failed include once it passes the manifest's limit,
// through the server list and by its whole URL alike: nothing near the
// flood is received or held.
TEST(ManifestIncludeTest, AnIncludeLargerThanAManifestFailsAtTheLimit) {
  qhl::testing::ScriptedServer server(120);
  ASSERT_NE(server.Port(), 0u);
  // 256 MiB, or 268435456 bytes, far more than the reader should take in.
  constexpr long long kFlood = 256ll << 20;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port()) + "/m/";
  for (const char* mode : {"flood", "flood-unframed"}) {
    for (const bool wholeUrl : {false, true}) {
      SCOPED_TRACE(std::string(mode) + (wholeUrl ? ", by its whole URL" : ", through its server"));
      ClearErrors();
      ManifestInfo manifest;
      manifest.SetRetryDelayMs(1);
      const std::string url = base + mode + "/" + std::to_string(kFlood);
      // The failure message names the include as it was asked for: the whole URL, or, when the URL
      // was split into server and file, just its last part, the number.
      const std::string file = wholeUrl ? url : std::to_string(kFlood);
      EXPECT_FALSE(wholeUrl ? manifest.ReadIndirectFile(nullptr, url.c_str())
                            : manifest.ReadManifestFromUrl(url.c_str()));
      EXPECT_EQ(CountMessages("FileManifest::ReadIndirectFile - DownloadURL failed - " + file), 1u);
      const long long sent = FloodedBytes(server.Port());
      EXPECT_GE(sent, 0) << "the flood never ended";
      // An eighth of the flood is 32 MiB. The figure counts what the server handed to the kernel,
      // so it includes bytes the client never read, and the bound is loose for that reason.
      EXPECT_LT(sent, kFlood / 8);
    }
  }
}

TEST(ManifestResolveTest, ReferencesMustResolve) {
  struct Case {
    const char* text;
    bool resolves;
  };
  // An unknown server path fails at version 0 too, while an unknown transport item is let through
  // there and fails with version=2.
  const Case cases[] = {
      {"serverpath=p\n\tpath=/x/\nfile=a.bin\n\tsize=1\n\tpath=p\n", true},
      {"file=a.bin\n\tsize=1\n\tpath=nowhere\n", false},
      {"file=a.bin\n\tsize=0\n\tpath=nowhere\n", true},  // files without size are not linked
      {"file=a.bin\n\tsize=1\n\ttransportitem=none\n", true},
      {"version=2\nfile=a.bin\n\tsize=1\n\ttransportitem=none\n", false},
  };
  for (const Case& c : cases) {
    ManifestInfo manifest;
    // The text must parse in every case, because references are checked by Resolve and not while
    // reading.
    ASSERT_TRUE(Parse(&manifest, c.text)) << c.text;
    EXPECT_EQ(manifest.Resolve(), c.resolves) << c.text;
  }
}

}  // namespace
}  // namespace Corvanta::Streaming
