#pragma once

#include <cstdint>

#include "archive/frame/ArchiveHandle.h"
#include "archive/locality/ArchiveFileLocality.h"
#include "archive/tables/BlockEntry.h"

struct ArchiveFileHandle;

namespace Corvanta::Streaming {

// Turns a logical request on an archive file (offset, amount) into the
// stored ranges it needs: the stored bytes (mapped through the sector table
// for a compressed file), the checksum entries after them, the delta bases;
// the subclasses decide what to do with each.
class LocalityHelper {
 public:
  // Where the file is and how its logical ranges map to stored bytes.
  class Source {
   public:
    virtual ~Source() = default;
    virtual bool MapRange(uint64_t* offset, uint64_t* amount) = 0;
    virtual const char* GetName() = 0;
    virtual ArchiveHandle GetArchive() = 0;
    virtual BlockEntry GetFileRecord() = 0;
    virtual FileLocation GetLocation() = 0;
    virtual System_Ulvik::FileStream* GetArchiveStream() = 0;
    virtual System_Ulvik::FileStream* GetFileStream() = 0;
    // With it, mapping a range fetches nothing that is missing.
    bool mapLocalOnly = true;
  };
  class PathSource;
  class HSFileSource;

  LocalityHelper(Source* source, uint64_t offset, uint64_t amount);
  virtual ~LocalityHelper();
  LocalityHelper(const LocalityHelper&) = delete;
  LocalityHelper& operator=(const LocalityHelper&) = delete;

  virtual bool HandlePatchFile() = 0;
  virtual bool HandleWholeFile() = 0;
  virtual bool HandleBeyondEnd() = 0;
  virtual bool HandleUnmappedRange() { return false; }
  virtual bool HandleRange() = 0;
  virtual bool Run();

  Source* source;  // owned
  BlockEntry record;
  uint64_t storedPosition;  // absolute, in the archive's disk file
  uint64_t offset;
  uint64_t amount;
};

// A file named in an archive (handle 0: any open archive).
class LocalityHelper::PathSource : public LocalityHelper::Source {
 public:
  PathSource(ArchiveHandle handle, const char* name);
  ~PathSource() override;
  bool MapRange(uint64_t* offset, uint64_t* amount) override;
  const char* GetName() override { return m_name; }
  ArchiveHandle GetArchive() override { return m_handle; }
  BlockEntry GetFileRecord() override { return m_location.entry; }
  FileLocation GetLocation() override { return m_location; }
  System_Ulvik::FileStream* GetArchiveStream() override { return m_location.stream; }
  System_Ulvik::FileStream* GetFileStream() override { return nullptr; }

 private:
  ArchiveHandle m_handle;
  const char* m_name;
  FileLocation m_location;
  ArchiveFileHandle* m_file = nullptr;
};

// An open archive file (borrowed).
class LocalityHelper::HSFileSource : public LocalityHelper::Source {
 public:
  explicit HSFileSource(ArchiveFileHandle* file) : m_file(file) {}
  bool MapRange(uint64_t* offset, uint64_t* amount) override;
  const char* GetName() override;
  ArchiveHandle GetArchive() override;
  BlockEntry GetFileRecord() override;
  FileLocation GetLocation() override;
  System_Ulvik::FileStream* GetArchiveStream() override;
  System_Ulvik::FileStream* GetFileStream() override;

 private:
  ArchiveFileHandle* m_file;
};

// Whether every stored byte the request needs is local.
class IsLogicalLocalHelper : public LocalityHelper {
 public:
  using LocalityHelper::LocalityHelper;
  bool HandlePatchFile() override;
  bool HandleWholeFile() override;
  bool HandleBeyondEnd() override { return true; }
  bool HandleRange() override;
};

// Counts the request's local and total bytes into two accumulators.
class GetIsLogicalLocalAmountHelper : public LocalityHelper {
 public:
  GetIsLogicalLocalAmountHelper(Source* source, uint64_t offset, uint64_t amount, uint64_t* local, uint64_t* total)
      : LocalityHelper(source, offset, amount), m_local(local), m_total(total) {}
  bool HandlePatchFile() override { return Accumulate(); }
  bool HandleWholeFile() override { return Accumulate(); }
  bool HandleBeyondEnd() override { return true; }
  bool HandleRange() override { return Accumulate(); }

 private:
  bool Accumulate();
  uint64_t* m_local;
  uint64_t* m_total;
};

bool IsLogicalLocal(ArchiveHandle handle, const char* name, uint64_t offset, uint64_t amount);
void GetLogicalLocalAmount(ArchiveHandle handle, const char* name, uint64_t offset, uint64_t amount, uint64_t* local,
                           uint64_t* total);
void GetOpenFileLogicalLocalAmount(ArchiveFileHandle* file, uint64_t offset, uint64_t amount, uint64_t* local,
                                   uint64_t* total);
bool IsPatchFile(ArchiveFileHandle* file);

// The range test of the archive library as an integer (1 local).
int StreamRangeTest(const System_Ulvik::FileStream* stream, uint64_t offset, uint64_t length);

}  // namespace Corvanta::Streaming
