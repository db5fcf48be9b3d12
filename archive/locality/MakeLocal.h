#pragma once

#include <cstdint>

#include "archive/frame/ArchiveHandle.h"
#include "archive/locality/LocalityHelper.h"

struct ArchiveFileHandle;

namespace Corvanta::Streaming {

class CompletionCallback;

// Asks streaming storage to make the stored bytes behind an archive request
// local: waiting for each storage request (sync; `status` as the storage's
// wait gives it) or with a completion callback that completes once, after
// every request made for it finished.
class MakeLogicalLocalHelper : public LocalityHelper {
 public:
  MakeLogicalLocalHelper(Source* source, uint64_t offset, uint64_t amount, bool sync, int32_t* status,
                         CompletionCallback* callback, uint32_t value);

  bool HandlePatchFile() override;
  bool HandleWholeFile() override;
  bool HandleBeyondEnd() override { return true; }
  bool HandleUnmappedRange() override;
  bool HandleRange() override;
  // Run with a reference held on the callback; a false run fails it.
  bool RunWithCallback();

  bool sync;
  int32_t* status;
  CompletionCallback* callback;
  uint32_t value;

 private:
  bool Request(System_Ulvik::FileStream* stream, uint64_t offset, uint64_t length);
};

bool MakeLogicalLocal(ArchiveHandle handle, const char* name, uint64_t offset, uint64_t amount, bool sync,
                      int32_t* status, CompletionCallback* callback, uint32_t value);
bool MakeOpenFileLogicalLocal(ArchiveFileHandle* file, uint64_t offset, uint64_t amount, bool sync, int32_t* status,
                              CompletionCallback* callback, uint32_t value);
bool MakeFileLocal(const char* name, bool sync, int32_t* status, CompletionCallback* callback, uint32_t value);
bool MakeFileLocalInArchive(const char* name, const char* archivePath, bool sync, int32_t* status,
                            CompletionCallback* callback, uint32_t value);
bool MakeOpenFileLocal(ArchiveFileHandle* file, bool sync, int32_t* status, CompletionCallback* callback,
                       uint32_t value);
bool MakeLocationLocal(const FileLocation& location, bool sync, const char* name, int32_t* status,
                       CompletionCallback* callback, uint32_t value);
bool MakeFileRangeLocal(ArchiveHandle handle, const char* name, uint64_t offset, uint64_t amount, bool sync,
                        int32_t* status, CompletionCallback* callback, uint32_t value);
bool MakeOpenFileRangeLocal(ArchiveFileHandle* file, uint64_t offset, uint64_t amount, bool sync, int32_t* status,
                            CompletionCallback* callback, uint32_t value);
bool MakeBlockLocal(ArchiveHandle handle, uint32_t blockIndex, uint64_t offset, uint64_t amount, bool sync);

}  // namespace Corvanta::Streaming
