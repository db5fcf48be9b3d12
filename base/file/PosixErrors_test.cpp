/*
 * Checks what failing and borderline file operations leave in the error state, not just what they
 * return. The bulk is one table: a row calls the public file functions against a fresh scratch
 * folder, and a shared test body then compares the result, the portable code, the native number
 * and the newest pushed message. Both numbers are preset to a marker beforehand, so a row can also
 * demand that an operation stored nothing. The separate tests at the end cover exclusive locking
 * between opens and the caller's handle pointer after a failed open.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "base/file/CurrentStack.h"
#include "base/file/File.h"
#include "base/file/Handle.h"
#include "base/file/PosixLayer.h"
#include "base/file/Preallocate.h"
#include "base/file/testsupport/ScratchFolder.h"

namespace Corvanta::File {
namespace {

using testing::NewestMessage;
using testing::ResetErrorState;
using testing::ScratchFolder;

// Preset into both numbers before a call, so finding it afterwards shows that the call stored
// nothing there. Zero could not play this part, because the end-of-file rows expect a native
// number of 0.
constexpr int32_t kUntouched = -77;

// Replaces every "$" with the scratch folder.
std::string Fill(const char* text, const std::string& folder) {
  // With the folder "/tmp/x", "Posix Open (2) - $/none" becomes "Posix Open (2) - /tmp/x/none".
  // There is no escape, so an expected text cannot hold a literal dollar sign.
  std::string out;
  for (const char* p = text; *p; ++p) out += *p == '$' ? folder : std::string(1, *p);
  return out;
}

struct Case {
  // Becomes the suffix of the test's name, so it must be unique in the table and made of letters,
  // digits and underscores, as GoogleTest demands.
  const char* name;
  std::function<bool(const ScratchFolder&)> run;  // runs after the error state was reset
  bool result;
  int32_t code;
  int32_t native;      // kUntouched: must stay as it was
  const char* pushed;  // newest pushed message; null: nothing pushed
};

Handle* OpenOrNull(const std::string& path, int32_t mode) {
  Handle* handle = nullptr;
  return Open(path.c_str(), mode, &handle) ? handle : nullptr;
}

// Opens a fixture file before the error state is reset for the call under test.
template <typename F>
bool WithHandle(const ScratchFolder& s, const char* name, int32_t mode, F call) {
  // The rows count on exactly 100 bytes: a read at 90 finds 10 of them, and a read at 95 finds 5.
  s.Write(name, std::string(100, 'd'));
  Handle* handle = OpenOrNull(s / name, mode);
  if (!handle) return false;
  ResetErrorState(kUntouched, kUntouched);
  bool ok = call(handle);
  // Both numbers are taken before Close and put back after it, because closing is an operation of
  // its own that may store others. The message chain is not saved, so the test body sees it as
  // Close leaves it.
  int32_t code = GetLastError(), native = GetNativeError();
  Close(handle);
  GetErrorState().lastError = code;
  GetErrorState().nativeError = native;
  return ok;
}

// Rows differ in how much they expect to be stored: a code, a native number and a message; a code
// alone; or nothing at all, where false is the whole report, as for a failed unlink or rmdir.
const Case kCases[] = {
    {"OpenMissingExisting", [](const ScratchFolder& s) { return OpenOrNull(s / "none", MODE_READ_EXISTING); }, false,
     ERROR_CANNOT_OPEN, ENOENT, "Posix Open (2) - $/none"},
    {"OpenWithoutAccessBit", [](const ScratchFolder& s) { return OpenOrNull(s / "f", MODE_EXISTING); }, false,
     ERROR_INVALID, kUntouched, "Posix Open - Bad file mode - $/f"},
    {"OpenDirectoryForReading", [](const ScratchFolder& s) { return OpenOrNull(s.path(), MODE_READ_EXISTING); }, false,
     ERROR_NOT_FOUND, EISDIR, "Posix Read (21) - File not found - $"},
    {"OpenBackslashPath", [](const ScratchFolder& s) { return OpenOrNull(s.path() + "\\sub\\x", MODE_READ_EXISTING); },
     false, ERROR_CANNOT_OPEN, ENOENT, "Posix Open (2) - $/sub/x"},
    {"ReadPastTheEnd",
     [](const ScratchFolder& s) {
       return WithHandle(s, "f", MODE_READ_EXISTING, [](Handle* h) {
         char buffer[100];
         int32_t count = 100;
         // Asking for 100 bytes at offset 90 is a success that shortens count to 10, so the test
         // of count is part of the expected true.
         return ReadAt(h, buffer, 90, &count, 0) && count == 10;
       });
     },
     true, ERROR_END_OF_FILE, 0, "Posix Read (0) - End of File - $/f"},
    {"ReadAllShort",
     [](const ScratchFolder& s) {
       return WithHandle(s, "f", MODE_READ_EXISTING, [](Handle* h) {
         char buffer[200];
         return ReadAll(h, buffer, 200);
       });
     },
     false, ERROR_END_OF_FILE, 0, "Posix Read (0) - End of File - $/f"},
    {"ReadExactShort",
     [](const ScratchFolder& s) {
       return WithHandle(s, "f", MODE_READ_EXISTING, [](Handle* h) {
         char buffer[20];
         return ReadExact(h, buffer, 95, 20, 0);
       });
     },
     false, ERROR_END_OF_FILE, 0, "Posix Read (0) - End of File - $/f"},
    {"ReadFromWriteOnlyHandle",
     [](const ScratchFolder& s) {
       // MODE_WRITE without a read bit opens the descriptor as O_WRONLY, so the kernel itself
       // refuses the read with EBADF, and the portable code is ERROR_SYSTEM_BASE plus that number.
       return WithHandle(s, "f", MODE_WRITE | MODE_EXISTING, [](Handle* h) {
         char buffer[10];
         int32_t count = 10;
         return Read(h, buffer, &count);
       });
     },
     false, ERROR_SYSTEM_BASE + EBADF, EBADF, "Posix Read (9) - $/f"},
    {"WriteToReadOnlyHandle",
     [](const ScratchFolder& s) {
       return WithHandle(s, "f", MODE_READ_EXISTING, [](Handle* h) {
         int32_t count = 3;
         return Write(h, "abc", &count);
       });
     },
     false, ERROR_SYSTEM_BASE + EBADF, EBADF, "Posix Write (9) - $/f"},
    {"WriteAtToReadOnlyHandle",
     [](const ScratchFolder& s) {
       return WithHandle(s, "f", MODE_READ_EXISTING, [](Handle* h) {
         int32_t count = 3;
         // Yields false just when the write fails and count still holds 3, so the row also pins
         // that a failed WriteAt leaves the caller's count alone.
         return WriteAt(h, "abc", 5, &count, 0) || count != 3;
       });
     },
     false, ERROR_SYSTEM_BASE + EBADF, EBADF, "Posix Write (9) - $/f"},
    {"ListMissingDirectory",
     [](const ScratchFolder& s) {
       return ProcessDirectory((s / "none").c_str(), nullptr, [](DirectoryEntry*) { return true; }, false);
     },
     false, ERROR_SYSTEM_BASE + ENOENT, ENOENT, "Posix ProcessDirFast (2) - $/none"},
    {"ListAFile",
     [](const ScratchFolder& s) {
       s.Write("f", "x");
       ResetErrorState(kUntouched, kUntouched);
       return ProcessDirectory((s / "f").c_str(), nullptr, [](DirectoryEntry*) { return true; }, true);
     },
     false, ERROR_SYSTEM_BASE + ENOTDIR, ENOTDIR, "Posix ProcessDirFast (20) - $/f"},
    {"SeekBeforeTheStart",
     [](const ScratchFolder& s) {
       return WithHandle(s, "f", MODE_READ_EXISTING, [](Handle* h) { return SetPosition(h, -5, ORIGIN_BEGIN); });
     },
     false, ERROR_INVALID, kUntouched, nullptr},
    {"EndOfFileBeforeTheStart",
     [](const ScratchFolder& s) {
       return WithHandle(s, "f", MODE_UPDATE_EXISTING_SHARED,
                         [](Handle* h) { return SetEndOfFile(h, -5, ORIGIN_BEGIN); });
     },
     false, ERROR_INVALID, kUntouched, nullptr},
    {"PositionOfNoHandle", [](const ScratchFolder&) { return GetPosition(nullptr, nullptr); }, false, ERROR_INVALID,
     kUntouched, nullptr},
    {"ReservedCode",
     [](const ScratchFolder&) {
       Request request;
       request.op = OP_RESERVED;
       Layer* stack = AcquireStack();
       bool ok = Dispatch(stack, request);
       Layer::Release(stack);
       return ok;
     },
     false, ERROR_NOT_SUPPORTED, kUntouched, nullptr},
    {"SparseIsNotImplemented",
     [](const ScratchFolder& s) {
       return WithHandle(s, "f", MODE_UPDATE_EXISTING_SHARED, [](Handle* h) {
         ResetErrorState(kUntouched, kUntouched);
         // Each of the three calls must return false for the next one to run, and a single true
         // would fail the row. Unlike the reserved code, they leave no error code.
         return SetSparse(h, true) || SetZeroRange(h, 0, 10) || IsSparseSupported("/", nullptr);
       });
     },
     false, kUntouched, kUntouched, nullptr},
    {"InfoOfMissingPath", [](const ScratchFolder& s) { return GetFileInfoByPath((s / "none").c_str(), nullptr); },
     false, ERROR_INVALID, kUntouched, nullptr},
    {"InfoOfNothing", [](const ScratchFolder&) { return GetFileInfo(nullptr, nullptr); }, false, ERROR_INVALID,
     kUntouched, nullptr},
    {"WorkingDirectoryIntoNoBuffer", [](const ScratchFolder&) { return GetWorkingDirectory(nullptr, 10); }, false,
     ERROR_INVALID, kUntouched, nullptr},
    {"ChangeToNoPath", [](const ScratchFolder&) { return SetWorkingDirectory(nullptr); }, false, ERROR_INVALID,
     kUntouched, nullptr},
    {"ChangeToMissingPath", [](const ScratchFolder& s) { return SetWorkingDirectory((s / "none").c_str()); }, false,
     kUntouched, kUntouched, nullptr},
    {"RemoveNoDirectory", [](const ScratchFolder&) { return RemoveDirectory(nullptr); }, false, ERROR_INVALID,
     kUntouched, nullptr},
    {"RemoveMissingDirectory", [](const ScratchFolder& s) { return RemoveDirectory((s / "none").c_str()); }, false,
     kUntouched, kUntouched, nullptr},
    {"DeleteMissingFile", [](const ScratchFolder& s) { return Delete((s / "none").c_str()); }, false, kUntouched,
     kUntouched, nullptr},
    {"FreeSpaceOfNoPath", [](const ScratchFolder&) { return GetFreeSpace("") != 0; }, false, ERROR_INVALID, kUntouched,
     nullptr},
    {"FreeSpaceOfRelativeMissingPath", [](const ScratchFolder&) { return GetFreeSpace("no-such-dir-qh") != 0; }, false,
     ERROR_INVALID, kUntouched, nullptr},
    {"InUseOfMissingFile", [](const ScratchFolder& s) { return IsFileInUse((s / "none").c_str()); }, false,
     ERROR_INVALID, kUntouched, nullptr},
    {"InUseOfWritableFile",
     [](const ScratchFolder& s) {
       s.Write("f", "x");
       ResetErrorState(kUntouched, kUntouched);
       // False means not in use here, yet ERROR_INVALID is expected as well. The row for a missing
       // file expects the same pair, so neither value tells the two situations apart.
       return IsFileInUse((s / "f").c_str());
     },
     false, ERROR_INVALID, kUntouched, nullptr},
    {"CreateNoDirectory", [](const ScratchFolder&) { return CreateDirectory(nullptr, true, false); }, false,
     ERROR_INVALID, kUntouched, nullptr},
    {"CreateThroughMissingFolder",
     [](const ScratchFolder& s) { return CreateDirectory((s / "a/b").c_str(), false, false); }, false, kUntouched,
     kUntouched, nullptr},
    {"CreateWithParentsThroughAFile",
     [](const ScratchFolder& s) {
       s.Write("f", "x");
       ResetErrorState(kUntouched, kUntouched);
       // The parent "f" is a regular file, so "f/b" cannot be made. With parents requested the
       // failure stores ERROR_INVALID, while the plain call in the row before stores nothing.
       return CreateDirectory((s / "f/b").c_str(), true, false);
     },
     false, ERROR_INVALID, kUntouched, nullptr},
    {"CreateWithParentsTooLong",
     [](const ScratchFolder& s) { return CreateDirectory((s / std::string(1100, 'n')).c_str(), true, false); }, false,
     ERROR_INVALID, kUntouched, nullptr},
    {"MoveOntoExistingFile",
     [](const ScratchFolder& s) {
       s.Write("a", "a");
       s.Write("b", "b");
       ResetErrorState(kUntouched, kUntouched);
       return Move((s / "a").c_str(), (s / "b").c_str());
     },
     false, ERROR_INVALID, kUntouched, nullptr},
    {"MoveMissingSource", [](const ScratchFolder& s) { return Move((s / "none").c_str(), (s / "b").c_str()); }, false,
     ERROR_INVALID, kUntouched, nullptr},
    {"CopyMissingSource", [](const ScratchFolder& s) { return Copy((s / "none").c_str(), (s / "b").c_str(), true); },
     false, ERROR_NOT_FOUND, ENOENT, "Posix Open (2) - $/none"},
    {"CopyOntoExistingWithoutOverwrite",
     [](const ScratchFolder& s) {
       s.Write("a", "a");
       s.Write("b", "b");
       ResetErrorState(kUntouched, kUntouched);
       // The refusal comes from opening the target: error 17 is EEXIST, which open gives when it
       // must create a file that is already there.
       return Copy((s / "a").c_str(), (s / "b").c_str(), false);
     },
     false, ERROR_CANNOT_OPEN, EEXIST, "Posix Open (17) - $/b"},
    {"CopyOntoItself",
     [](const ScratchFolder& s) {
       s.Write("a", "keep");
       ResetErrorState(kUntouched, kUntouched);
       // The second path names the same file in different text, so a plain string comparison would
       // not catch it. The message repeats the path with its "./" as given.
       return Copy((s / "a").c_str(), (s / "./a").c_str(), true);
     },
     false, ERROR_INVALID, kUntouched, "Posix Copy - Same file - $/./a"},
    {"PreallocateFastCannotOpen",
     [](const ScratchFolder& s) {
       PreallocateRequest request;
       request.targetSize = 10;
       return Preallocate((s / "none/f").c_str(), MODE_WRITE | MODE_PREALLOCATE_FAST, &request);
     },
     false, ERROR_CANNOT_OPEN, ENOENT, "PreallocateFast/Posix - open - $/none/f"},
    {"PreallocateSlowCanceled",
     [](const ScratchFolder& s) {
       PreallocateRequest request;
       request.targetSize = 3000000;
       request.progress = [](int64_t, void*) { return false; };
       bool ok = Preallocate((s / "p").c_str(), MODE_WRITE | MODE_PREALLOCATE_SLOW, &request);
       // False needs both a failed call and a result of PREALLOCATE_CANCELED, so a failure for
       // another reason would show up as a wrong result.
       return ok || request.result != PREALLOCATE_CANCELED;
     },
     false, ERROR_NOT_SUPPORTED, kUntouched, "PreallocateSlow - canceled - $/p"},
};

class PosixErrorTest : public ::testing::TestWithParam<Case> {};

TEST_P(PosixErrorTest, LeavesCodeNativeNumberAndText) {
  const Case& c = GetParam();
  ScratchFolder scratch;
  ResetErrorState(kUntouched, kUntouched);
  EXPECT_EQ(c.run(scratch), c.result);
  EXPECT_EQ(GetLastError(), c.code);
  EXPECT_EQ(GetNativeError(), c.native);
  if (c.pushed) {
    EXPECT_EQ(NewestMessage(), Fill(c.pushed, scratch.path()));
    ASSERT_NE(GetErrorState().chain, nullptr);
    EXPECT_EQ(GetErrorState().chain->category, ERROR_CATEGORY_FILE);
  } else {
    EXPECT_EQ(GetErrorState().chain, nullptr) << NewestMessage();
  }
  ResetErrorState();
}

INSTANTIATE_TEST_SUITE_P(Operations, PosixErrorTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(PosixOpenTest, ExclusiveSwitchRefusesAFileLockedElsewhere) {
  ScratchFolder scratch;
  std::string file = scratch.Write("lock", "held");
  // flock locks belong to the open file description, not to the process, so this second open
  // conflicts with the library's own just as one in another program would.
  int other = open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);

  const bool previous = SetOpenLockEnabled(true);
  ResetErrorState(kUntouched, kUntouched);
  Handle* handle = nullptr;
  EXPECT_FALSE(Open(file.c_str(), MODE_UPDATE_NEW, &handle));
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_OPEN);
  EXPECT_EQ(NewestMessage(), "Posix Open - locked by another open (" + std::to_string(EWOULDBLOCK) + ") - " + file);
  EXPECT_EQ(handle, nullptr);
  // The refused open did not empty the file it could not lock.
  EXPECT_EQ(testing::ReadFileText(file), "held");
  EXPECT_TRUE(IsFileInUse(file.c_str()));
  // A shared writer is exempt from the lock.
  ASSERT_TRUE(Open(file.c_str(), MODE_UPDATE_EXISTING_SHARED, &handle));
  Close(handle);
  EXPECT_TRUE(SetOpenLockEnabled(previous));

  // The other descriptor still holds its lock here, but with the switch back off IsFileInUse does
  // not report it. This counts on the switch having been off when the test began.
  EXPECT_FALSE(IsFileInUse(file.c_str()));
  close(other);
  ResetErrorState();
}

// The lock mode works without the switch: one writer at a time, whether the
// other open is in this process or not, and a refused open changes nothing.
TEST(PosixOpenTest, ExclusiveLockModeAdmitsOneHolderAtATime) {
  ScratchFolder scratch;
  const std::string file = scratch.Write("archive", "content");
  const int32_t modes[] = {MODE_UPDATE_EXISTING_SHARED | MODE_LOCK_EXCLUSIVE, MODE_UPDATE_NEW | MODE_LOCK_EXCLUSIVE};
  for (const int32_t mode : modes) {
    SCOPED_TRACE(mode);
    Handle* first = nullptr;
    ASSERT_TRUE(Open(file.c_str(), MODE_UPDATE_EXISTING_SHARED | MODE_LOCK_EXCLUSIVE, &first));
    Handle* second = nullptr;
    EXPECT_FALSE(Open(file.c_str(), mode, &second));
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_OPEN);
    EXPECT_EQ(testing::ReadFileText(file), "content");
    // A lock taken elsewhere refuses as well.
    const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
    // Readers are not held up.
    Handle* reader = nullptr;
    // A mode without write access or MODE_LOCK_EXCLUSIVE takes no lock, and flock is advisory, so
    // the reader gets in beside the holder.
    ASSERT_TRUE(Open(file.c_str(), MODE_READ_EXISTING_SHARED, &reader));
    Close(reader);
    Close(first);
    // Closing the first handle has released its lock, and this call takes it for fd. The roles are
    // now reversed: the library's open has to fail until LOCK_UN lets it through.
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(Open(file.c_str(), mode, &second));
    EXPECT_EQ(flock(fd, LOCK_UN), 0);
    ASSERT_TRUE(Open(file.c_str(), mode, &second));
    Close(second);
    close(fd);
    // An open with MODE_UPDATE_NEW may have emptied the file, and the next pass compares its
    // content again.
    scratch.Write("archive", "content");
  }
  ResetErrorState();
}

TEST(PosixOpenTest, OpenFailureLeavesTheCallersHandleAlone) {
  ScratchFolder scratch;
  // An arbitrary address, compared but not dereferenced; a null start value could not tell an
  // untouched pointer from one that Open had cleared.
  Handle* sentinel = reinterpret_cast<Handle*>(0x1234);
  Handle* handle = sentinel;
  EXPECT_FALSE(Open((scratch / "none").c_str(), MODE_READ_EXISTING, &handle));
  EXPECT_EQ(handle, sentinel);
  ResetErrorState();
}

}  // namespace
}  // namespace Corvanta::File
