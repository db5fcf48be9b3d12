/*
 * Runs the loose file walk with its real checks and reports over small temporary folders, and with
 * counting lambdas where no file should be touched. Manifest builds the expected state from a list
 * of files, the tests write the actual state separately, and Recording wraps a report so that the
 * order of its calls can be compared. The log text is checked as well as the return value, because
 * the walk tells its failures apart only there and in the statuses.
 */
#include "kavo/tools/LooseFileCheck.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kavo/ConfigEntries.h"
#include "kavo/MD5Util.h"
#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/TempDir.h"

namespace kavo {
namespace {

// The content is what the manifest promises. A test may write something else to disk, or nothing,
// to make the file corrupt or missing.
struct File {
  std::string path;
  std::string tags;
  std::string content;
};

// A manifest of the files, each with its content's MD5 and size; the files
// themselves are written only where a test wants them.
InstallManifest Manifest(const std::vector<File>& files) {
  Tags defs;
  ConfigEntries header;
  // Only these two tags are defined, which is what makes Linux an unknown tag in the query test
  // below.
  header.ParseLine("tag-group-Platform = OSX Windows");
  EXPECT_TRUE(defs.ParseDefinitions(header));
  InstallManifest m(static_cast<uint32_t>(files.size()), defs);
  for (size_t i = 0; i < files.size(); ++i) {
    // Entries are filled in place in list order, so entry i of the manifest is files[i].
    InstallEntry& e = m.Entries()[i];
    e.installPath = files[i].path;
    ComputeMD5Key(e.contentKey, files[i].content.data(), files[i].content.size());
    e.contentSize = files[i].content.size();
    EXPECT_TRUE(m.SetEntryTags(e, files[i].tags));
  }
  return m;
}

// One report call, with the path relative to the base folder.
struct Seen {
  std::string path;
  ReportStatus status;
};

// A report callback that records what it sees and then answers as `inner`.
LooseFileReportCallback Recording(std::vector<Seen>& seen, const std::string& base, LooseFileReportCallback inner) {
  // The vector is held by reference and must outlive the callback; the base and the inner report
  // are copied.
  return [&seen, base, inner](const char* path, const InstallEntry& e, ReportStatus s) {
    // The 1 drops the slash after the base, leaving the path as the manifest spells it.
    seen.push_back({std::string(path).substr(base.size() + 1), s});
    return inner(path, e, s);
  };
}

TEST(LooseFileCheckTest, GoodFilesAreSeenBeforeAndAfterTheirCheckInManifestOrder) {
  test::TempDir dir;
  dir.MakeDir("bin");
  std::vector<File> files = {{"bin/a", "OSX", "alpha"}, {"bin/w", "Windows", "windows only"}, {"c", "", "gamma"}};
  for (const File& f : files) dir.WriteFile(f.path, f.content);
  InstallManifest m = Manifest(files);
  std::vector<Seen> seen;
  test::LogCapture log;
  EXPECT_TRUE(
      CheckLooseFiles(m, "OSX", dir.path().c_str(), CheckFileHash, Recording(seen, dir.path(), HashCheckReport)));
  // Two files with two reports each. The Windows file is on disk but not selected, while the file
  // without tags is selected by the OSX query.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].path, "bin/a");
  EXPECT_EQ(seen[0].status, RS_CHECKING);
  EXPECT_EQ(seen[1].status, RS_OK);
  EXPECT_EQ(seen[2].path, "c");
  EXPECT_EQ(seen[3].status, RS_OK);
  EXPECT_TRUE(log.Has(crv::log::LEVEL_NOISE, "repair", "Hash checking entry: " + dir.path() + "/bin/a - ckey: "));
}

TEST(LooseFileCheckTest, AHashWalkDeletesCorruptFilesAndReachesTheEnd) {
  test::TempDir dir;
  // The good file comes last, so seeing it proves that neither the missing nor the corrupt one
  // ended the walk. The corrupt content has the same five bytes in length as the right one, so
  // only the hash can tell them apart.
  std::vector<File> files = {{"missing", "", "m"}, {"corrupt", "", "right"}, {"good", "", "fine"}};
  dir.WriteFile("corrupt", "wrong");
  dir.WriteFile("good", "fine");
  InstallManifest m = Manifest(files);
  std::vector<Seen> seen;
  test::LogCapture log;
  EXPECT_FALSE(CheckLooseFiles(m, "", dir.path().c_str(), CheckFileHash, Recording(seen, dir.path(), HashCheckReport)));
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "repair", "File is missing: " + dir / "missing"));
  // Entry 1 is the corrupt file; the key and size logged are those the manifest expects, not those
  // found on disk.
  EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "repair",
                      "Verification failed for: " + dir / "corrupt" +
                          " - ckey: " + m.Entries()[1].contentKey.ToHexString() + " - size: 5"));
  EXPECT_FALSE(std::filesystem::exists(dir / "corrupt"));
  EXPECT_TRUE(std::filesystem::exists(dir / "good"));
}

TEST(LooseFileCheckTest, ASizeWalkStopsAtTheFirstBadFile) {
  test::TempDir dir;
  std::vector<File> files;
  // The sizes are 10 to 14 bytes. Overwriting f1 with 5 bytes, where 11 are expected, makes it the
  // first bad file.
  for (int i = 0; i < 5; ++i) files.push_back({"f" + std::to_string(i), "", std::string(10 + i, 'x')});
  for (const File& f : files) dir.WriteFile(f.path, f.content);
  dir.WriteFile("f1", "short");
  InstallManifest m = Manifest(files);
  std::vector<Seen> seen;
  EXPECT_FALSE(CheckLooseFiles(m, "", dir.path().c_str(), CheckFileSize, Recording(seen, dir.path(), SizeCheckReport)));
  // Both f0 and f1 are reported twice, and f2 to f4 are never reached.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.back().path, "f1");
  EXPECT_EQ(seen.back().status, RS_VERIFY_FAILED);
  EXPECT_TRUE(std::filesystem::exists(dir / "f1")) << "the size walk deletes nothing";
}

TEST(LooseFileCheckTest, AQueryThatCannotBeEvaluatedIsRefused) {
  InstallManifest m = Manifest({{"a", "OSX", "x"}});
  // Shared by both callbacks: a refused query must not even announce an entry with RS_CHECKING.
  int calls = 0;
  test::LogCapture log;
  EXPECT_FALSE(CheckLooseFiles(
      m, "OSX Linux", "/nonexistent",
      [&](const char*, const InstallEntry&) {
        ++calls;
        return RS_OK;
      },
      [&](const char*, const InstallEntry&, ReportStatus) {
        ++calls;
        return true;
      }));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(log.Contains("unrecognized tag 'Linux'"));
}

TEST(LooseFileCheckTest, PathsAtTheLimitAreSkippedWithoutFailingTheWalk) {
  std::string base = "/" + std::string(511, 'b');
  // The base is 512 bytes and the entry 511. The separator brings the length to 1024, the first
  // value that is refused.
  std::string entry = std::string(1023 - base.size(), 'e');  // base + entry = 1023 bytes
  InstallManifest m = Manifest({{entry, "", "x"}});
  int checks = 0;
  test::LogCapture log;
  EXPECT_TRUE(CheckLooseFiles(
      m, "", base.c_str(),
      [&](const char*, const InstallEntry&) {
        ++checks;
        // This status would turn the walk's result to false, so the true result also shows that
        // the check was not run.
        return RS_MISSING;
      },
      HashCheckReport));
  EXPECT_EQ(checks, 0);
  EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "repair", "path limit exceeded - 1024"));
}

TEST(LooseFileCheckTest, EachStatusIsLoggedInItsOwnWords) {
  InstallEntry e;
  e.contentKey = Key("\xab\xcd", 2);
  e.contentSize = 9;
  // RS_CHECKING has no case of its own in LogCheckResult and stands for the statuses logged by
  // number.
  const std::pair<ReportStatus, const char*> cases[] = {
      {RS_UNKNOWN, "'UNKNOWN' error checking: p - ckey: abcd - size: 9"},
      {RS_MISSING, "File is missing: p"},
      {RS_VERIFY_FAILED, "Verification failed for: p - ckey: abcd - size: 9"},
      {RS_OPEN_FAILED, "Failed to open file: p"},
      {RS_CHECKING, "Status (1) returned while checking: p - ckey: abcd - size: 9"},
  };
  for (auto [status, text] : cases) {
    // A fresh capture for each case, so that a line logged for an earlier status cannot satisfy a
    // later one.
    test::LogCapture log;
    LogCheckResult("p", e, status);
    EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "repair", text)) << text;
  }
}

TEST(LooseFileCheckTest, SizeAndHashChecksReadTheFile) {
  test::TempDir dir;
  dir.WriteFile("f", "content");
  InstallManifest m = Manifest({{"f", "", "content"}});
  InstallEntry e = m.Entries()[0];
  EXPECT_EQ(CheckFileHash((dir / "f").c_str(), e), RS_OK);
  EXPECT_EQ(CheckFileSize((dir / "f").c_str(), e), RS_OK);
  EXPECT_EQ(CheckFileHash((dir / "none").c_str(), e), RS_MISSING);
  EXPECT_EQ(CheckFileSize((dir / "none").c_str(), e), RS_MISSING);
  e.contentKey = Key(e.contentKey.bytes, 9);  // another size never matches
  EXPECT_EQ(CheckFileHash((dir / "f").c_str(), e), RS_VERIFY_FAILED);
  // Root can read a file whatever its mode, so the open failure can only be provoked as another
  // user.
  if (geteuid() != 0) {
    std::filesystem::permissions(dir / "f", std::filesystem::perms::none);
    // Takes the manifest's own entry, since the key in e was changed above.
    EXPECT_EQ(CheckFileHash((dir / "f").c_str(), m.Entries()[0]), RS_OPEN_FAILED);
    // The truncate below needs write access again.
    std::filesystem::permissions(dir / "f", std::filesystem::perms::owner_all);
  }
  // Sizes beyond 4 GiB compare in 64 bits; a sparse file costs no space.
  ASSERT_EQ(truncate((dir / "f").c_str(), (5ll << 30) + 3), 0);
  // This is 5368709123; cut to 32 bits on one side it would be 1073741827 and the comparison would
  // fail.
  e.contentSize = (5ull << 30) + 3;
  EXPECT_EQ(CheckFileSize((dir / "f").c_str(), e), RS_OK);
}

}  // namespace
}  // namespace kavo
