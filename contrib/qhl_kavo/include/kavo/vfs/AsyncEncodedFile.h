#pragma once

#include <mutex>

#include "base/lock/RefPtr.h"
#include "kavo/EncodedFile.h"
#include "kavo/IFile.h"

namespace kavo {

class AsyncControl;

// An encoded file shared between threads that can fetch what it lacks:
// Initialize and MakeResident ask the resident file for the encoded ranges
// they need and go on when the completion arrives. While such an operation
// waits the file is locked and refuses most callers with E_BUSY.
class AsyncEncodedFile : public IAsyncFile {
 public:
  explicit AsyncEncodedFile(const EncodedFileParams& params);

  bool IsReadable() override;
  bool IsWritable() override;
  bool IsSeekable() override;
  bool IsResident(const FileSpan& span) override;
  bool IsVerified() override;
  Error Initialize() override;
  void SetOptions(const uint64_t& options) override;
  uint64_t GetOptions() override;
  Error Read(void* buffer, size_t& size) override;
  Error Write(const void* data, size_t& size) override;
  uint64_t Tell() override;
  Error Seek(int64_t& offset, int origin) override;
  Error GetInfo(FileInfo& info) override;
  Error Flush() override;
  Error Close() override;
  const char* GetName() override;

  Error MakeResident(AsyncToken& token) override;
  Error MakeResident(AsyncToken& token, const FileSpan& span) override;
  Error Initialize(AsyncToken& token) override;
  Key GetEKey();

  bool IsLocked();

 protected:
  ~AsyncEncodedFile() override;

 private:
  struct InitState;
  struct ResidentState;

  // Under the mutex: logs the refusal and answers true when locked.
  bool Refused(const char* operation, int level);
  Error StartInitialization(uint64_t callerId, InitState** out);
  Error SpanResident(AsyncToken& token, const FileSpan& span);
  void Unlock();

  internal::EncodedFileBase base_;
  Corvanta::Lock::RefPtr<IAsyncFile> resident_;
  AsyncControl* control_;
  std::mutex mutex_;
  bool locked_ = false;
};

}  // namespace kavo
