#pragma once

#include <cstddef>
#include <cstdint>

#include "base/lock/RefCounted.h"
#include "kavo/Error.h"
#include "kavo/FileInfo.h"
#include "kavo/FileSpan.h"

namespace kavo {

class AsyncToken;

// One open file. Reference counted; nothing throws.
class IFile : public Corvanta::Lock::RefCounted {
 public:
  virtual bool IsReadable() = 0;
  virtual bool IsWritable() = 0;
  virtual bool IsSeekable() = 0;
  virtual bool IsResident(const FileSpan& span) = 0;
  virtual bool IsVerified() { return true; }
  virtual Error Initialize() { return E_SUCCESS; }
  virtual void SetOptions(const uint64_t& options) { (void)options; }
  virtual uint64_t GetOptions() { return 0; }
  // size in: capacity; out: bytes read (0 at the end is success).
  virtual Error Read(void* buffer, size_t& size) = 0;
  // size in: bytes to write; out: bytes written, also on failure.
  virtual Error Write(const void* data, size_t& size) = 0;
  virtual uint64_t Tell() = 0;
  // origin 0 start, 1 current, 2 end; the new position is written back.
  virtual Error Seek(int64_t& offset, int origin) = 0;
  virtual Error GetInfo(FileInfo& info) = 0;
  virtual Error Flush() = 0;
  virtual Error ClearData(uint64_t size) {
    (void)size;
    return E_UNSUPPORTED_QUERY_TYPE;
  }
  virtual Error Close() = 0;
  virtual const char* GetName() { return ""; }

  // GetInfo's size; E_INVALID_ARGUMENT when the info has none.
  Error GetSize(uint64_t& size);

 protected:
  ~IFile() override = default;
};

// A file whose content may first have to be made resident; E_ASYNC means the
// answer arrives through the token.
class IAsyncFile : public IFile {
 public:
  virtual Error MakeResident(AsyncToken& token) = 0;
  virtual Error MakeResident(AsyncToken& token, const FileSpan& span) = 0;
  virtual Error Initialize(AsyncToken& token) = 0;
  using IFile::Initialize;
};

}  // namespace kavo
