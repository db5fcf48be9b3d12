#include "archive/lookup/FileRead.h"

#include "archive/format/RepairRange.h"
#include "archive/frame/ApiEdge.h"
#include "archive/frame/ArchiveAccessors.h"
#include "archive/frame/ArchiveErrors.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/io/FileStream.h"
#include "base/log/perfile/PerFileLog.h"

using Corvanta::Ulvik::PushErrorText;

namespace {

thread_local bool t_retryingRead = false;

}  // namespace

bool SFileIsRetryingRead() { return t_retryingRead; }
void SFileSetRetryingRead(bool value) { t_retryingRead = value; }

bool RepairOpenFile(ArchiveFileHandle* file) {
  if (file == nullptr || file->stream == nullptr || IsRepairDisabled()) return false;
  System_Ulvik::FileStream* stream = file->stream;
  if (!stream->chainComplete) {
    Corvanta::Log::Printf(0, kRepairLogName, "Repair of %s: failed due to incomplete patch chain.\n",
                          stream->name != nullptr ? stream->name : "");
    return false;
  }
  // Neither a storage to fetch the stored range from nor a writable cache
  // archive to purge it from exists in this library: nothing can repair it.
  return false;
}

namespace {

bool ReadAt(System_Ulvik::FileStream* stream, void* buffer, uint64_t position, uint32_t* count) {
  return stream->Read(buffer, position, count);
}

}  // namespace

bool SFileReadFile(ArchiveFileHandle* file, void* buffer, uint32_t count, uint32_t* read) try {
  System_Ulvik::FileStream* stream = file != nullptr ? file->stream : nullptr;
  const int64_t position = stream != nullptr ? static_cast<int64_t>(stream->position) : -1;
  uint64_t size = 0;
  if (stream == nullptr || !stream->GetSize(&size)) {
    // A stream that cannot say its size (a delta whose chain failed to open) has no bytes to give: that
    // is a failed read, not the end of the file.
    SFileSetLastError(stream == nullptr ? SFILE_ERROR_INVALID_HANDLE : SFILE_ERROR_FILE_IO_ERROR);
    if (read != nullptr) *read = 0;
    return false;
  }
  const int64_t end = static_cast<int64_t>(size);
  if (position >= end) {
    SFileSetLastError(SFILE_ERROR_READ_SHORT);
    if (read == nullptr) return false;
    *read = 0;
    return true;
  }
  uint32_t done = count;
  bool ok = ReadAt(stream, buffer, static_cast<uint64_t>(position), &done);
  if (!ok) {
    // No repair can succeed here (RepairOpenFile logs why), so the one
    // recovery is a second read.
    RepairOpenFile(file);
    if (!SFileGetSettings()->readRetryOff) {
      SFileSetRetryingRead(true);
      done = count;
      ok = ReadAt(stream, buffer, static_cast<uint64_t>(position), &done);
      SFileSetRetryingRead(false);
    }
  }
  if (!ok) done = 0;
  stream = file->stream;
  stream->position = static_cast<uint64_t>(position) + done;
  if (read != nullptr) *read = done;
  if (done != count) SFileSetLastError(SFILE_ERROR_READ_SHORT);
  if (ok) return true;
  stream->position = static_cast<uint64_t>(position);
  const char* fileName = stream->name != nullptr ? stream->name : "";
  const ArchiveHandle owner = stream->archive != nullptr ? stream->archive->handle : 0;
  if (owner != 0) {
    char archiveName[1024];
    SFileGetArchiveName(owner, archiveName, sizeof archiveName);
    PushErrorText(0, "SFileReadFile - %s - %s", fileName, archiveName);
  } else {
    PushErrorText(0, "SFileReadFile - %.1023s", fileName);
  }
  return false;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileReadFile");
  return false;
}
