/*
 * Drives the file API into failures that need a prepared setting: a volume that fills up, a move
 * between volumes, a missing parent folder, a name too long and paths of over a thousand bytes.
 * The tests compare results and error codes, then look at the files themselves to see that sources
 * and neighbours came to no harm. SmallVolume supplies the second volume, and tests that use it
 * are skipped where it cannot be mounted. Tests that read the newest message or the native error
 * reset the error state first, so an earlier failure cannot answer for them.
 */
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/file/DirectoryUtilities.h"
#include "base/file/File.h"
#include "base/file/Preallocate.h"
#include "base/file/testsupport/ScratchFolder.h"

namespace Corvanta::File {
namespace {

using testing::Exists;
using testing::NewestMessage;
using testing::ReadFileText;
using testing::ResetErrorState;
using testing::ScratchFolder;

// A 1 MiB file system of its own: a volume that fills up, and one that a
// rename cannot reach.
class SmallVolume {
 public:
  // An empty path_ means "not mounted", so each failure leaves it empty. The error text is taken
  // before rmdir, which could overwrite errno.
  SmallVolume() {
    char pattern[] = "/tmp/qh-volume-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      error_ = std::strerror(errno);
      return;
    }
    path_ = pattern;
    if (mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) {
      error_ = std::strerror(errno);
      rmdir(path_.c_str());
      path_.clear();
    }
  }
  // The lazy unmount succeeds even when a failed assertion left a file open on the volume; only
  // then can rmdir remove the mount point.
  ~SmallVolume() {
    if (path_.empty()) return;
    umount2(path_.c_str(), MNT_DETACH);
    rmdir(path_.c_str());
  }
  bool mounted() const { return !path_.empty(); }
  const std::string& error() const { return error_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string error_;
};

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in and
// must leave the test body itself.
#define REQUIRE_SMALL_VOLUME(volume)                                             \
  if (!(volume).mounted())                                                       \
  GTEST_SKIP() << "cannot mount a size-limited tmpfs here (" << (volume).error() \
               << "); the full-disk and cross-volume cases need one"

// Twice the size of the small volume, so it can never fit there.
const std::string kTwoMiB(2 * 1024 * 1024, 'z');

TEST(FullDiskTest, WriteReportsNoSpaceAndTheBytesStored) {
  SmallVolume volume;
  REQUIRE_SMALL_VOLUME(volume);
  const std::string file = volume / "fill";
  Handle* handle = nullptr;
  ASSERT_TRUE(Open(file.c_str(), MODE_WRITE_NEW, &handle));
  ResetErrorState();
  int32_t count = static_cast<int32_t>(kTwoMiB.size());
  EXPECT_FALSE(Write(handle, kTwoMiB.data(), &count));
  EXPECT_EQ(count, static_cast<int32_t>(kTwoMiB.size()));
  // A system failure is reported as ERROR_SYSTEM_BASE plus errno, while the native error is errno
  // alone. The 28 in the message is ENOSPC on Linux.
  EXPECT_EQ(GetLastError(), ERROR_SYSTEM_BASE + ENOSPC);
  EXPECT_EQ(GetNativeError(), ENOSPC);
  EXPECT_EQ(NewestMessage(), "Posix Write (28) - " + file);
  Close(handle);
  ResetErrorState();
}

TEST(FullDiskTest, FailedCopyLeavesNoPartialFileAndKeepsTheSource) {
  SmallVolume volume;
  REQUIRE_SMALL_VOLUME(volume);
  ScratchFolder scratch;
  const std::string source = scratch.Write("big", kTwoMiB);
  EXPECT_FALSE(Copy(source.c_str(), (volume / "big").c_str(), false));
  EXPECT_EQ(GetLastError(), ERROR_SYSTEM_BASE + ENOSPC);
  // A partial file left behind could later pass for a complete copy.
  EXPECT_FALSE(Exists(volume / "big"));
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of 2 MiB each.
  EXPECT_TRUE(ReadFileText(source) == kTwoMiB);
  ResetErrorState();
}

// Both ways ask for 4,000,000 bytes on a volume of 1,048,576. The slow way reports
// ERROR_NOT_SUPPORTED and keeps ENOSPC further down its error chain; the fast way reports ENOSPC
// directly.
TEST(FullDiskTest, PreallocationFailsWithItsOwnTexts) {
  SmallVolume volume;
  REQUIRE_SMALL_VOLUME(volume);
  PreallocateRequest slow;
  slow.targetSize = 4 * 1000 * 1000;
  ResetErrorState();
  EXPECT_FALSE(Preallocate((volume / "slow").c_str(), MODE_WRITE_NEW | MODE_PREALLOCATE_SLOW, &slow));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(NewestMessage(), "PreallocateSlow - filewrite - " + (volume / "slow"));
  EXPECT_TRUE(ErrorChain::HasCode(GetErrorState().chain, ERROR_SYSTEM_BASE + ENOSPC));
  // Gives back the space the slow way filled, so that the fast way is judged on an empty volume.
  Delete((volume / "slow").c_str());

  if (geteuid() != 0) return;  // the fast way runs only as root
  PreallocateRequest fast;
  fast.targetSize = 4 * 1000 * 1000;
  ResetErrorState();
  EXPECT_FALSE(Preallocate((volume / "fast").c_str(), MODE_WRITE_NEW | MODE_PREALLOCATE_FAST, &fast));
  EXPECT_EQ(GetLastError(), ERROR_SYSTEM_BASE + ENOSPC);
  EXPECT_EQ(NewestMessage(), "PreallocateFast/Posix - preallocate - " + (volume / "fast"));
  FileInfo info;
  ASSERT_TRUE(GetFileInfoByPath((volume / "fast").c_str(), &info));
  EXPECT_EQ(info.size, 0);  // a refused reservation leaves the size alone
  ResetErrorState();
}

// The paths asked about do not exist, so the answer has to come from the nearest ancestor that
// does. First that is the volume's root, with 1024 KiB free; after the copy it is the file
// "quarter" itself, and 1024 - 256 leaves 768 KiB.
TEST(CrossVolumeTest, FreeSpaceComesFromTheDeepestExistingAncestor) {
  SmallVolume volume;
  REQUIRE_SMALL_VOLUME(volume);
  EXPECT_EQ(GetFreeSpace((volume / "missing/deeper").c_str()), 1024 * 1024);
  ScratchFolder scratch;
  scratch.Write("quarter", std::string(256 * 1024, 'q'));
  ASSERT_TRUE(Copy((scratch / "quarter").c_str(), (volume / "quarter").c_str(), false));
  EXPECT_EQ(GetFreeSpace((volume / "quarter/x/y").c_str()), 768 * 1024);
}

// A rename cannot cross file systems, so success here shows that the data was copied and the
// source deleted afterwards.
TEST(CrossVolumeTest, MoveCopiesThenRemovesTheSource) {
  SmallVolume volume;
  REQUIRE_SMALL_VOLUME(volume);
  ScratchFolder scratch;
  const std::string source = scratch.Write("note", "travels");
  EXPECT_TRUE(Move(source.c_str(), (volume / "note").c_str()));
  EXPECT_FALSE(Exists(source));
  EXPECT_EQ(ReadFileText(volume / "note"), "travels");
}

// A file that does not fit must survive at its source and leave nothing at the destination. A
// folder is refused outright across volumes, though this one would fit.
TEST(CrossVolumeTest, FailedMoveLosesNothing) {
  SmallVolume volume;
  REQUIRE_SMALL_VOLUME(volume);
  ScratchFolder scratch;
  const std::string big = scratch.Write("big", kTwoMiB);
  EXPECT_FALSE(Move(big.c_str(), (volume / "big").c_str()));
  EXPECT_TRUE(ReadFileText(big) == kTwoMiB);
  EXPECT_FALSE(Exists(volume / "big"));

  ASSERT_TRUE(CreateDirectory((scratch / "folder").c_str(), false, false));
  scratch.Write("folder/inner", "stays");
  EXPECT_FALSE(Move((scratch / "folder").c_str(), (volume / "folder").c_str()));
  EXPECT_EQ(ReadFileText(scratch / "folder/inner"), "stays");
  EXPECT_FALSE(Exists(volume / "folder"));
  ResetErrorState();
}

TEST(MissingFolderTest, NothingIsMadeOrLostThroughAMissingFolder) {
  ScratchFolder scratch;
  const std::string source = scratch.Write("src", "data");
  Handle* handle = nullptr;
  ResetErrorState();
  EXPECT_FALSE(Open((scratch / "missing/new").c_str(), MODE_WRITE_NEW, &handle));
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_OPEN);
  EXPECT_EQ(GetNativeError(), ENOENT);

  // Permission to overwrite does not extend to making the missing parent folder.
  EXPECT_FALSE(Copy(source.c_str(), (scratch / "missing/copy").c_str(), true));
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_OPEN);
  EXPECT_FALSE(Move(source.c_str(), (scratch / "missing/moved").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_INVALID);
  EXPECT_EQ(ReadFileText(source), "data");
  EXPECT_FALSE(Exists(scratch / "missing"));
  ResetErrorState();
}

TEST(LongNameTest, ANameTooLongForTheSystemIsRefusedClearly) {
  ScratchFolder scratch;
  // Linux file systems commonly allow 255 bytes for one name, so 300 is refused whatever the
  // length of the whole path.
  const std::string file = scratch / std::string(300, 'n');
  Handle* handle = nullptr;
  ResetErrorState();
  EXPECT_FALSE(Open(file.c_str(), MODE_WRITE_NEW, &handle));
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_OPEN);
  EXPECT_EQ(GetNativeError(), ENAMETOOLONG);
  EXPECT_EQ(NewestMessage(), "Posix Open (36) - " + file);
  ResetErrorState();
}

// Paths longer than the layer's inline buffer: a path cut to fit would name
// the shorter sibling, which must come to no harm.
class LongPathTest : public ::testing::Test {
 protected:
  // Each pass adds 151 bytes, and the loop ends with deep_ between 849 and 999 bytes. From 900,
  // room is 122, victim_ is 900 + 1 + 122 = 1023 bytes and target_ is 1063. The last name stays
  // below 255 bytes, so only the path's length is put to the test.
  void SetUp() override {
    deep_ = scratch_.path();
    while (deep_.size() + 151 < 1000) {
      deep_ += "/" + std::string(150, 'd');
      ASSERT_EQ(mkdir(deep_.c_str(), 0755), 0);
    }
    const size_t room = 1023 - deep_.size() - 1;
    victim_ = deep_ + "/" + std::string(room, 'v');
    target_ = victim_ + std::string(40, 'v');
    ASSERT_EQ(target_.substr(0, 1023), victim_);
    Write(victim_, "victim");
  }
  // Uses stdio instead of the file API, so that a path cut by the code under test cannot spoil the
  // setup.
  static void Write(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  ScratchFolder scratch_;
  std::string deep_, victim_, target_;
};

TEST_F(LongPathTest, FileOperationsActOnTheWholePath) {
  Write(target_, "target");
  EXPECT_EQ(GetPathType(target_.c_str()), PATH_FILE);
  FileInfo info;
  ASSERT_TRUE(GetFileInfoByPath(target_.c_str(), &info));
  EXPECT_EQ(info.size, 6);
  // On a cut path this would make the victim read-only, which the check of its owner write bit at
  // the end would show.
  ASSERT_TRUE(SetAttributes(target_.c_str(), FileInfo::ATTRIBUTE_READ_ONLY));
  const std::string moved = deep_ + "/moved";
  ASSERT_TRUE(Move(target_.c_str(), moved.c_str()));
  ASSERT_TRUE(Copy(moved.c_str(), target_.c_str(), false));
  EXPECT_EQ(ReadFileText(target_), "target");
  EXPECT_TRUE(Delete(target_.c_str()));
  EXPECT_FALSE(Exists(target_));
  EXPECT_EQ(ReadFileText(victim_), "victim");
  struct stat st;
  ASSERT_EQ(stat(victim_.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0200, 0u);
}

TEST_F(LongPathTest, DirectoryOperationsActOnTheWholePath) {
  ASSERT_TRUE(CreateDirectory(target_.c_str(), false, false));
  EXPECT_TRUE(IsDirectory(target_.c_str()));
  EXPECT_TRUE(IsDirectoryEmpty(target_.c_str()));
  EXPECT_TRUE(RemoveDirectory(target_.c_str()));
  EXPECT_EQ(ReadFileText(victim_), "victim");

  // The tree walk keeps its paths in a bounded buffer and refuses what does not fit.
  ASSERT_TRUE(CreateDirectory(target_.c_str(), false, false));
  Write(target_ + "/inner", "x");
  EXPECT_FALSE(RemoveDirectoryContents(target_.c_str(), false));
  EXPECT_TRUE(Exists(target_ + "/inner"));
  EXPECT_EQ(ReadFileText(victim_), "victim");
  ResetErrorState();
}

}  // namespace
}  // namespace Corvanta::File
