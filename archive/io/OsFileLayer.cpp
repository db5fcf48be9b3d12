/*
 * Passes stream requests on to the file API, with the open handle kept in the stream's osFile.
 * Open and Reopen share OpenFile, reads and writes share Transfer, and answers travel back in the
 * request: the bytes moved in its count, the file size in its offset. Requests carry unsigned
 * numbers where the API takes signed ones, so offsets and counts are range-checked before they are
 * cast.
 */
#include <cstdlib>
#include <cstring>
#include <limits>

#include "archive/io/FileStream.h"
#include "archive/io/IOLayer.h"
#include "archive/io/WriteStep.h"
#include "base/file/File.h"

namespace System_Ulvik {
namespace {

namespace File = Corvanta::File;

// The size query is optional: if it fails, the open still succeeds and the entry keeps the sizes
// it had. A file on disk is read as it lies, so both sizes get the same value.
bool OpenFile(FileStream* stream, const char* path, uint32_t mode) {
  if (path == nullptr || !File::Open(path, static_cast<int32_t>(mode), &stream->osFile)) return false;
  File::FileInfo info;
  if (File::GetFileInfo(stream->osFile, &info) && info.size >= 0) {
    stream->entry.storedSize = static_cast<uint64_t>(info.size);
    stream->entry.fileSize = static_cast<uint64_t>(info.size);
  }
  return true;
}

bool Open(const IOLayer*, IORequest* request) {
  FileStream* stream = request->stream;
  // The alternate name picks the file to open, while the stream remembers the plain name when
  // there is one.
  const char* path = request->alternateName ? request->alternateName : request->name;
  if (!OpenFile(stream, path, request->openFlags)) return false;
  // Replaced only after a successful open, so a failed one leaves the earlier name alone. The copy
  // comes from strdup and has to be released with free.
  std::free(stream->name);
  stream->name = strdup(request->name ? request->name : path);
  stream->position = 0;
  return true;
}

bool Close(const IOLayer*, IORequest* request) {
  FileStream* stream = request->stream;
  std::free(stream->name);
  stream->name = nullptr;
  bool result = true;
  if (stream->osFile != nullptr) result = File::Close(stream->osFile);
  // Cleared even when closing failed, so a second Close does not hand the same handle over again.
  stream->osFile = nullptr;
  return result;
}

// The file API counts in 32-bit signed lengths.
bool Transfer(IORequest* request, bool write) {
  FileStream* stream = request->stream;
  // A count above 2147483647 is refused outright, not cut down to a partial transfer.
  if (stream->osFile == nullptr || request->count > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ||
      request->offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return false;
  int32_t count = static_cast<int32_t>(request->count);
  if (write) NoteWriteStep("write");
  const auto offset = static_cast<int64_t>(request->offset);
  const bool ok = write ? File::WriteAt(stream->osFile, request->buffer, offset, &count, 0)
                        : File::ReadAt(stream->osFile, request->buffer, offset, &count, 0);
  // A failed transfer reports 0 bytes, so the caller cannot mistake the requested count for data
  // moved.
  request->count = ok && count > 0 ? static_cast<uint32_t>(count) : 0;
  return ok;
}

bool Read(const IOLayer*, IORequest* request) { return Transfer(request, false); }
bool Write(const IOLayer*, IORequest* request) { return Transfer(request, true); }

bool Flush(const IOLayer*, IORequest* request) {
  NoteWriteStep("flush");
  return request->stream->osFile != nullptr && File::Flush(request->stream->osFile);
}

bool GetSize(const IOLayer*, IORequest* request) {
  if (request->stream->osFile == nullptr) return false;
  const File::FileInfo* info = File::QueryFileInfo(request->stream->osFile);
  if (info->size < 0) return false;
  request->offset = static_cast<uint64_t>(info->size);
  return true;
}

bool SetSize(const IOLayer*, IORequest* request) {
  FileStream* stream = request->stream;
  if (stream->osFile == nullptr || request->offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return false;
  NoteWriteStep("set size");
  return File::SetEndOfFile(stream->osFile, static_cast<int64_t>(request->offset), 0);
}

bool SetPosition(const IOLayer*, IORequest* request) {
  FileStream* stream = request->stream;
  if (stream->osFile == nullptr || request->offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return false;
  return File::SetPosition(stream->osFile, static_cast<int64_t>(request->offset), 0);
}

bool Reopen(const IOLayer*, IORequest* request) {
  FileStream* stream = request->stream;
  if (stream->name == nullptr) return false;
  if (stream->osFile != nullptr) File::Close(stream->osFile);
  // If the open below fails, the stream is left without a handle instead of with a closed one.
  stream->osFile = nullptr;
  return OpenFile(stream, stream->name, request->openFlags);
}

}  // namespace

const LayerDefinition kOsFileLayer = {
    IOSTACK_OS_FILE, {Open, Close, Read, Write, Flush, GetSize, SetSize, SetPosition, Reopen, nullptr, nullptr}};

}  // namespace System_Ulvik
