/*
 * Tests archive handles from opening to deletion, and the library settings. The slot tests open a
 * small archive from a scratch folder and check what its handle resolves to as references are
 * taken and dropped, including slot reuse, a full table and a close racing with lookups. Slots and
 * settings are shared by the whole process, so the tests close the handles they open and put the
 * log path and the switches back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/frame/ArchiveAccessors.h"
#include "archive/frame/ArchiveErrors.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/testsupport/ArchiveBuilder.h"
#include "archive/testsupport/ArchiveOpener.h"
#include "archive/testsupport/ErrorText.h"
#include "base/file/testsupport/ScratchFolder.h"

namespace {

using archive_testing::ArchiveLayout;
using archive_testing::BuildArchive;
using archive_testing::OpenArchivePath;

class ArchiveSlots : public ::testing::Test {
 protected:
  void SetUp() override {
    ArchiveLayout layout;
    layout.files = {{"readme.txt", "hello"}};
    path_ = folder_.Write("small.uvk", BuildArchive(layout).bytes);
    // With the chain emptied here, NewestErrorText shows only what the test itself caused.
    archive_testing::ClearErrorChain();
  }

  ArchiveHandle Open() {
    // Checked with EXPECT because the ASSERT macros return without a value, which a function
    // returning a handle cannot do.
    ArchiveHandle handle = 0;
    EXPECT_TRUE(OpenArchivePath(path_, 0x800, &handle));
    return handle;
  }

  Corvanta::File::testing::ScratchFolder folder_;
  std::string path_;
};

TEST_F(ArchiveSlots, HandleCarriesSlotSequenceAndPriority) {
  // The low byte is the slot (07), the sequence starts at bit 8 and the priority takes the top 16
  // bits. Bits 40 to 47 repeat the sequence's top bit: FF for 0x80000005, 00 for 0x10.
  EXPECT_EQ(MakeArchiveHandle(1, 0x80000005u, 7), 0x0001FF8000000507ull);
  EXPECT_EQ(MakeArchiveHandle(0xFFFF, 0x00000010u, 255), 0xFFFF0000000010FFull);
  ArchiveHandle handle = 0;
  ASSERT_TRUE(OpenArchivePath(path_, 0x800, &handle, 7));
  uint32_t priority = 0;
  ASSERT_TRUE(SFileGetArchivePriority(handle, &priority));
  EXPECT_EQ(priority, 7u);
  EXPECT_EQ(handle >> 48, 7u);
  EXPECT_TRUE(SFileCloseArchive(handle));
  // A priority the handle cannot carry is refused instead of leaking a slot.
  EXPECT_FALSE(OpenArchivePath(path_, 0x800, &handle, 0x10000));
}

TEST_F(ArchiveSlots, FillsEverySlotThenRefusesUntilOneCloses) {
  std::vector<ArchiveHandle> handles;
  for (uint32_t i = 0; i < kArchiveSlotCount; ++i) handles.push_back(Open());
  ArchiveHandle extra = 0;
  // No slot has a count of 0 now, so AllocateArchiveSlot uses up its attempts and gives up.
  EXPECT_FALSE(OpenArchivePath(path_, 0x800, &extra));
  EXPECT_TRUE(SFileCloseArchive(handles.back()));
  handles.pop_back();
  EXPECT_TRUE(OpenArchivePath(path_, 0x800, &extra));
  handles.push_back(extra);
  for (ArchiveHandle h : handles) EXPECT_TRUE(SFileCloseArchive(h));
}

TEST_F(ArchiveSlots, SecondCloseIsStaleWhileReferencedThenInvalid) {
  const ArchiveHandle handle = Open();
  Archive* held = GetArchivePtr(handle, true);
  ASSERT_NE(held, nullptr);
  // Opening left a count of 1 and held made it 2. The close resolves the handle (3), marks the
  // slot closed and releases twice, for its own reference and the open one, leaving 1 for held.
  EXPECT_TRUE(SFileCloseArchive(handle));
  Corvanta::SetLastError(0);
  // This close takes a reference, finds the slot already closed, reports that and gives the
  // reference back, so the count is 1 again.
  EXPECT_TRUE(SFileCloseArchive(handle));  // the release itself succeeds
  EXPECT_EQ(Corvanta::GetLastError(), 6);
  EXPECT_EQ(archive_testing::NewestErrorText(), "SFileCloseArchive - Stale Archive Handle - " + path_);
  // The record stays valid while referenced.
  char name[1024];
  EXPECT_TRUE(SFileGetArchiveName(handle, name, sizeof name));
  EXPECT_EQ(std::string(name), path_);
  // The last reference goes: the archive is deleted and the slot's handle becomes 0, so the old
  // handle no longer matches.
  EXPECT_TRUE(ReleaseArchive(held));
  SFileSetLastError(0);
  EXPECT_EQ(GetArchivePtr(handle, true), nullptr);
  EXPECT_EQ(SFileGetLastError(), 6u);
  EXPECT_EQ(archive_testing::NewestErrorText(), "GetArchivePtr - SFILE_ERROR_INVALID_HANDLE");
  EXPECT_FALSE(SFileGetArchiveName(handle, name, sizeof name));
  EXPECT_STREQ(name, "");
}

TEST_F(ArchiveSlots, HandleOfAReusedSlotIsRefused) {
  const ArchiveHandle old = Open();
  ASSERT_TRUE(SFileCloseArchive(old));
  ArchiveHandle reused = 0;
  // Each allocation starts at the next index, so one more open than there are slots is enough to
  // come back to the old one.
  for (uint32_t i = 0; i < kArchiveSlotCount + 1; ++i) {
    reused = Open();
    if (SlotOfHandle(reused) == SlotOfHandle(old)) break;
    ASSERT_TRUE(SFileCloseArchive(reused));
    reused = 0;
  }
  ASSERT_NE(reused, 0u);
  EXPECT_NE(reused, old);
  SFileSetLastError(0);
  // The slot is the same but the sequence in the handle is not, so the comparison with the slot's
  // stored handle fails.
  EXPECT_EQ(GetArchivePtr(old, false), nullptr);
  EXPECT_EQ(SFileGetLastError(), 6u);
  EXPECT_NE(GetArchivePtr(reused, false), nullptr);
  EXPECT_TRUE(SFileCloseArchive(reused));
}

TEST_F(ArchiveSlots, ZeroHandleResolvesToNothingSilently) {
  // GetArchivePtr returns for handle 0 before it looks at a slot or reports, so this preset code
  // has to survive.
  SFileSetLastError(1234);
  EXPECT_EQ(GetArchivePtr(0, true), nullptr);
  EXPECT_EQ(GetArchivePtr(0, false), nullptr);
  EXPECT_EQ(SFileGetLastError(), 1234u);
  EXPECT_EQ(archive_testing::NewestErrorText(), "");
  bool hasFile = true;
  EXPECT_TRUE(SFileHasArchiveFile(0, &hasFile));
  EXPECT_FALSE(hasFile);
}

TEST_F(ArchiveSlots, DeletionIsWrittenToTheArchiveLog) {
  const std::string log = folder_ / "archive.log";
  ASSERT_TRUE(SFileSetArchiveLogFile(log.c_str()));
  EXPECT_TRUE(SFileCloseArchive(Open()));
  ASSERT_TRUE(SFileSetArchiveLogFile(nullptr));
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "Deleting archive '" + path_ + "'");
  EXPECT_EQ(lines.back(), "--------------------------");
  // Without the header and the closing rule, what is left are stack frames, at most kMaxFrames.
  EXPECT_LE(lines.size() - 2, 16u);
  // Nothing is written once the log is cleared.
  EXPECT_TRUE(SFileCloseArchive(Open()));
  std::ifstream again(log);
  std::stringstream all;
  all << again.rdbuf();
  const std::string text = all.str();
  // The log is appended to, so a second entry would raise the newline count above the first
  // reading.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(lines.size()));
}

TEST_F(ArchiveSlots, AccessorsReadAndWriteTheRecord) {
  const ArchiveHandle handle = Open();
  EXPECT_TRUE(SFileSetLocale(handle, 0x409));
  EXPECT_EQ(SFileGetLocale(handle), 0x409);
  EXPECT_TRUE(SFileSetArchiveUserValue(handle, 99));
  EXPECT_EQ(SFileGetArchiveUserValue(handle), 99u);
  uint32_t flags = 0;
  EXPECT_TRUE(SFileGetChecksumFlags(handle, &flags));
  EXPECT_EQ(flags, 5u);
  bool view = true, hasFile = false;
  EXPECT_TRUE(SFileIsArchiveView(handle, &view));
  EXPECT_FALSE(view);
  EXPECT_TRUE(SFileHasArchiveFile(handle, &hasFile));
  EXPECT_TRUE(hasFile);
  {
    Corvanta::Ulvik::ArchiveLock lock(handle);
    ASSERT_TRUE(lock);
    lock.Get()->subName = "inner.uvk";
  }
  char full[2048];
  EXPECT_TRUE(SFileGetArchiveFullName(handle, full, sizeof full));
  EXPECT_EQ(std::string(full), path_ + "#inner.uvk");
  EXPECT_TRUE(SFileCloseArchive(handle));
}

TEST_F(ArchiveSlots, ReferencesRaceWithCloseSafely) {
  const ArchiveHandle handle = Open();
  std::atomic<bool> go{false};
  std::atomic<int> resolved{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 2000; ++i) {
        if (Archive* a = GetArchivePtr(handle, true)) {
          resolved.fetch_add(1);
          ReleaseArchive(a);
        }
      }
    });
  }
  // The workers spin until now so that their lookups can overlap the close. How many of the 8000
  // succeed depends on timing, so no number is asserted.
  go.store(true);
  EXPECT_TRUE(SFileCloseArchive(handle));
  // The handle is checked only after the joins: a worker may still hold a reference when the close
  // returns, and its ReleaseArchive then does the deletion.
  for (auto& t : threads) t.join();
  EXPECT_EQ(GetArchivePtr(handle, false), nullptr);
  // The slot is free again: it can be reserved by a new archive.
  EXPECT_TRUE(SFileCloseArchive(Open()));
}

struct PathCase {
  std::string path;
  bool accepted;
  std::string stored;
};

TEST(ArchiveSettings, BasePathEndsInOneSeparatorOrIsRefused) {
  // 258 characters, a separator and the terminator make 260 bytes, the whole buffer; 259 is the
  // first length refused.
  const std::string long258(258, 'p');
  const PathCase cases[] = {
      {"/games/data", true, "/games/data/"},
      {"/games/data/", true, "/games/data/"},
      {"c:\\games\\data", true, "c:\\games\\data\\"},
      {"c:\\games/data/", true, "c:\\games/data\\"},
      {"plain", true, "plain/"},
      {"/" + long258.substr(1), true, "/" + long258.substr(1) + "/"},
      {std::string(259, 'p'), false, ""},
  };
  for (const PathCase& c : cases) {
    // A known value to start from, so a refused path can be seen to leave it untouched.
    ASSERT_TRUE(SFileSetBasePath("/before/"));
    SFileSetLastError(0);
    EXPECT_EQ(SFileSetBasePath(c.path.c_str()), c.accepted) << c.path;
    char buffer[300];
    SFileGetBasePath(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), c.accepted ? c.stored : "/before/") << c.path;
    if (!c.accepted) {
      EXPECT_EQ(SFileGetLastError(), 161u);
    }
  }
  // An empty path selects the application directory, which differs by machine, so only the loss of
  // the old value is checked.
  EXPECT_TRUE(SFileSetBasePath(""));
  char buffer[300];
  SFileGetBasePath(buffer, sizeof buffer);
  EXPECT_NE(std::string(buffer), "/before/");
}

TEST(ArchiveSettings, ArchiveLogPathUsesForwardSlashesAndFitsItsBuffer) {
  EXPECT_TRUE(SFileSetArchiveLogFile("c:\\logs\\archive.log"));
  EXPECT_STREQ(SFileGetSettings()->archiveLogPath, "c:/logs/archive.log");
  // 259 characters and the terminator fill the 260 bytes; no separator is added, so the limit is
  // one higher than for the base path.
  EXPECT_TRUE(SFileSetArchiveLogFile(std::string(259, 'l').c_str()));
  SFileSetLastError(0);
  EXPECT_FALSE(SFileSetArchiveLogFile(std::string(260, 'l').c_str()));
  EXPECT_EQ(SFileGetLastError(), 161u);
  EXPECT_EQ(archive_testing::NewestErrorText(), "SFileSetArchiveLogFile - SFILE_ERROR_BAD_PATHNAME");
  // Cleared again, or archives deleted by later tests would be logged too.
  EXPECT_TRUE(SFileSetArchiveLogFile(nullptr));
  EXPECT_STREQ(SFileGetSettings()->archiveLogPath, "");
}

TEST(ArchiveSettings, SwitchesTurnTheirFeatureOff) {
  SFileSetLoadAttributes(false);
  SFileSetReadRetryEnabled(false);
  SFileSetRepairDisabled(true);
  EXPECT_EQ(SFileGetSettings()->attributesLoadingOff, 1);
  EXPECT_EQ(SFileGetSettings()->readRetryOff, 1);
  EXPECT_TRUE(IsRepairDisabled());
  // Put back, as later tests in the process share these settings.
  SFileSetLoadAttributes(true);
  SFileSetReadRetryEnabled(true);
  SFileSetRepairDisabled(false);
  EXPECT_EQ(SFileGetSettings()->attributesLoadingOff, 0);
  EXPECT_EQ(SFileGetSettings()->readRetryOff, 0);
  EXPECT_FALSE(IsRepairDisabled());
}

TEST(ArchiveSettings, NormalizedPathsUseBackslashesWithinTheBuffer) {
  char buffer[8];
  NormalizeArchivePath("a/b/c", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "a\\b\\c");
  NormalizeArchivePath("abcdefghij", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "abcdefg");
}

}  // namespace
