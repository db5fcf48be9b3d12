// Small archives whose values ask for large allocations. The replacement
// allocator of this binary refuses, on the armed thread only, any single
// allocation above a cap and counts the refusals; everything else goes to
// malloc/free, so the other tests of the binary are unaffected.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "archive/api/Enumerator.h"
#include "archive/api/FileOpen.h"
#include "archive/api/FileServices.h"
#include "archive/format/OpenArchive.h"
#include "archive/frame/ArchiveErrors.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/testsupport/ApiFixture.h"
#include "archive/testsupport/ArchiveBuilder.h"

namespace {

thread_local std::size_t t_cap = 0;  // 0: no cap
thread_local int t_refused = 0;

void* Allocate(std::size_t size, bool nothrow) {
  if (t_cap != 0 && size > t_cap) {
    ++t_refused;
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr && !nothrow) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size, false); }
void* operator new[](std::size_t size) { return Allocate(size, false); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size, true); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size, true); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using archive_api_testing::ApiTest;
using archive_testing::ArchiveLayout;
using archive_testing::BuilderFile;

constexpr std::size_t kCap = 4u << 20;

// Arms the cap on this thread for a scope.
class AllocationCap {
 public:
  explicit AllocationCap(std::size_t bytes) {
    t_cap = bytes;
    t_refused = 0;
  }
  ~AllocationCap() { t_cap = 0; }
  int Refused() const { return t_refused; }
};

using archive_testing::Sectored;

// A stored entry whose block entry declares `fileSize` content bytes.
BuilderFile Declaring(const std::string& name, uint32_t flags, uint64_t fileSize) {
  BuilderFile file;
  file.name = name;
  file.data = std::string(40, 'q');
  file.flags = flags;
  file.fileSize = fileSize;
  return file;
}

class HostileArchiveTest : public ApiTest {
 protected:
  // Reads [offset, offset + count) through the C API; empty on failure.
  static std::string ReadPart(ArchiveFileHandle* file, uint64_t offset, uint32_t count) {
    SFileSetFilePointer(file, static_cast<int64_t>(offset), 0);
    std::string out(count, '\0');
    uint32_t done = 0;
    if (!SFileReadFile(file, out.data(), count, &done) || done != count) return "";
    return out;
  }
};

TEST_F(HostileArchiveTest, ChunkSizesNoWriterMakesAreRefusedAtOpen) {
  const struct {
    int32_t chunk;
    bool opens;
  } cases[] = {{0x7FFFFFFF, false}, {(1 << 24) + 1, false}, {1 << 24, true}, {512, true}};
  for (const auto& c : cases) {
    ArchiveLayout layout;
    layout.version = 3;
    layout.rawChunkSize = c.chunk;
    layout.files = {{"a.txt", "alpha"}};
    const std::string path = WriteArchive("chunk" + std::to_string(c.chunk) + ".uvk", layout);
    ArchiveHandle handle = 0;
    SFileSetLastError(0);
    EXPECT_EQ(SFileOpenArchive(path.c_str(), 1, 0x800, &handle), c.opens) << c.chunk;
    if (handle != 0) SFileCloseArchive(handle);
    if (!c.opens) {
      EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_NOT_ARCHIVE) << c.chunk;
    }
  }
}

// Partial reads go through a scratch of the chunk or the sector they touch:
// as long as that chunk or sector really is, not as the header's size says.
TEST_F(HostileArchiveTest, PartialReadsOfSmallFilesTakeNoWholeChunkOrSector) {
  const std::string content = archive_api_testing::Content(5000, 3, true);
  const struct {
    const char* what;
    uint16_t sectorShift;
    int32_t chunk;
    bool sectored;
  } cases[] = {
      {"plain, 16 MiB chunks", 3, 1 << 24, false},
      {"sectored, 16 MiB chunks", 3, 1 << 24, true},
      {"sectored, 2 GiB sectors", 22, 0, true},
      {"sectored, 512 MiB sectors and 16 MiB chunks", 20, 1 << 24, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveLayout layout;
    layout.version = 3;
    layout.sectorShift = c.sectorShift;
    layout.rawChunkSize = c.chunk;
    layout.files = {c.sectored ? Sectored("dir/f.bin", content) : BuilderFile{"dir/f.bin", content}};
    const ArchiveHandle handle =
        Open(WriteArchive(std::string("p") + std::to_string(&c - cases) + ".uvk", layout), 1, 0x800);
    ASSERT_NE(handle, 0u);
    AllocationCap cap(kCap);
    ArchiveFileHandle* file = nullptr;
    ASSERT_TRUE(SFileOpenFile(handle, "dir/f.bin", 0, &file));
    EXPECT_EQ(ReadPart(file, 1, 100), content.substr(1, 100));
    EXPECT_EQ(ReadPart(file, 4990, 10), content.substr(4990, 10));
    EXPECT_EQ(ReadPart(file, 0, 5000), content);
    SFileCloseFile(file);
    EXPECT_EQ(cap.Refused(), 0);
  }
}

// Content sizes beyond what the archive's bytes expand to are refused when
// the file is opened, before anything is sized by them.
TEST_F(HostileArchiveTest, DeclaredSizesBeyondTheArchiveAreRefused) {
  const uint64_t huge = 1536ull << 20;
  const struct {
    const char* what;
    uint32_t flags;
    uint64_t fileSize;
  } cases[] = {
      {"single unit", 0x81000200, huge},
      {"sectored", 0x80000200, huge},
      {"imploded", 0x80000100, 0xFFFFFFFF},
      {"delta", 0x80100000, huge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ArchiveHandle handle = Open(WriteArchive(
        std::string("d") + std::to_string(&c - cases) + ".uvk",
        archive_api_testing::WithListfile({{"a.txt", "alpha"}, Declaring("big.bin", c.flags, c.fileSize)})));
    ASSERT_NE(handle, 0u);
    AllocationCap cap(kCap);
    void* buffer = nullptr;
    uint32_t size = 0;
    SFileSetLastError(0);
    EXPECT_FALSE(SFileLoadFile(handle, "big.bin", &buffer, &size, 1, 0));
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_FILE_INVALID);
    EXPECT_EQ(buffer, nullptr);
    ArchiveFileHandle* file = nullptr;
    EXPECT_FALSE(SFileOpenFile(handle, "big.bin", 0, &file));
    EXPECT_EQ(cap.Refused(), 0);
    // The rest of the archive is untouched.
    ASSERT_TRUE(SFileLoadFile(handle, "a.txt", &buffer, &size, 0, 0));
    EXPECT_EQ(std::string(static_cast<char*>(buffer), size), "alpha");
    SFileUnloadFile(buffer);
  }
}

TEST_F(HostileArchiveTest, AListfileDeclaringGigabytesIsNotLoaded) {
  ArchiveLayout layout;
  layout.hashCount = 64;
  layout.files = {{"a.txt", "alpha"}, Declaring("(listfile)", 0x81000200, 1536ull << 20)};
  const ArchiveHandle handle = Open(WriteArchive("l.uvk", layout));
  ASSERT_NE(handle, 0u);
  AllocationCap cap(kCap);
  Corvanta::Ulvik::Enumerator* enumerator = nullptr;
  // Without a listfile the names are incomplete, so the open fails; it
  // must not have tried to read gigabytes to find that out.
  EXPECT_FALSE(SFileOpenArchiveEnumerator(handle, "", Corvanta::Ulvik::kEnumerateFiles, &enumerator));
  EXPECT_EQ(cap.Refused(), 0);
  ArchiveFileHandle* file = nullptr;
  SFileSetLastError(0);
  EXPECT_FALSE(SFileOpenFile(handle, "(listfile)", 0, &file));
  EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_FILE_INVALID);
}

// A file that really expands a thousandfold is within the bound.
TEST_F(HostileArchiveTest, HighlyCompressedFilesStillLoad) {
  BuilderFile file = Sectored("zeros.bin", std::string(2u << 20, '\0'));
  file.singleUnit = true;
  ArchiveLayout layout;
  layout.files = {file};
  const ArchiveHandle handle = Open(WriteArchive("z.uvk", layout));
  void* buffer = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(SFileLoadFile(handle, "zeros.bin", &buffer, &size, 0, 0));
  EXPECT_EQ(size, 2u << 20);
  EXPECT_EQ(std::string(static_cast<char*>(buffer), size), file.data);
  SFileUnloadFile(buffer);
}

// An allocation that fails inside the library fails the call; no exception
// reaches the caller. Tables too large to hold fail like damaged tables.
TEST_F(HostileArchiveTest, AFailedAllocationFailsTheCallAndThrowsNothing) {
  ArchiveLayout layout;
  layout.version = 3;
  layout.hashCount = 1u << 17;  // 2 MiB of entries, compressed to little
  layout.compressTables = true;
  layout.rawChunkSize = 2 << 20;
  const std::string content = archive_api_testing::Content(3u << 20, 7, false);
  layout.files = {{"a.txt", content}};
  const std::string path = WriteArchive("e.uvk", layout);
  {
    AllocationCap cap(1u << 20);
    ArchiveHandle handle = 0;
    EXPECT_FALSE(SFileOpenArchive(path.c_str(), 1, 0x800, &handle));
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_INIT_TABLES);
    EXPECT_GT(cap.Refused(), 0);
  }
  {
    // Opened without its tables, the first lookup loads them and finds nothing.
    const ArchiveHandle lazy = Open(path);
    AllocationCap cap(1u << 20);
    ArchiveFileHandle* file = nullptr;
    EXPECT_FALSE(SFileOpenFile(lazy, "a.txt", 0, &file));
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_FILE_NOT_FOUND);
    EXPECT_GT(cap.Refused(), 0);
  }
  // A read whose 2 MiB chunk cannot be held fails with last error 8.
  const ArchiveHandle handle = Open(path, 1, 0x800);
  ArchiveFileHandle* file = nullptr;
  ASSERT_TRUE(SFileOpenFile(handle, "a.txt", 0, &file));
  {
    AllocationCap cap(1u << 20);
    SFileSetLastError(0);
    EXPECT_EQ(ReadPart(file, 1, 100), "");
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_GT(cap.Refused(), 0);
  }
  EXPECT_EQ(ReadPart(file, 1, 100), content.substr(1, 100));
  SFileCloseFile(file);
}

}  // namespace
