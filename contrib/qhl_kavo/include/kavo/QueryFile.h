#pragma once

#include <cstdint>

#include "base/lock/RefPtr.h"
#include "kavo/IFile.h"
#include "kavo/Key.h"
#include "kavo/QueryHandler.h"
#include "kavo/encoding/QueryContext.h"

namespace kavo {

struct QueryFileParams {
  Key key;
  uint64_t size = 0;  // reads and writes are clipped to it
  IQueryHandler* handler = nullptr;
  bool allocate = false;         // allocate the key at creation
  bool readOnly = false;         // refuse writes and clearing
  bool residentCapable = false;  // the handler answers residency requests
};

// One object of a handler chain seen as a file: each operation is one query
// under the file's key. The first hard failure sticks: from then on reads,
// writes and seeks fail with it. One thread at a time.
class QueryFile : public IAsyncFile {
 public:
  explicit QueryFile(const QueryFileParams& params);

  bool IsReadable() override { return true; }
  bool IsWritable() override { return !readOnly_; }
  bool IsSeekable() override { return true; }
  bool IsResident(const FileSpan& span) override;
  void SetOptions(const uint64_t& options) override;
  uint64_t GetOptions() override;
  Error Read(void* buffer, size_t& size) override;
  Error Write(const void* data, size_t& size) override;
  uint64_t Tell() override { return position_; }
  Error Seek(int64_t& offset, int origin) override;
  Error GetInfo(FileInfo& info) override;
  Error Flush() override { return E_SUCCESS; }
  Error ClearData(uint64_t size) override;
  Error Close() override { return E_SUCCESS; }
  const char* GetName() override { return name_; }

  Error MakeResident(AsyncToken& token) override;
  Error MakeResident(AsyncToken& token, const FileSpan& span) override;
  Error Initialize(AsyncToken&) override { return E_SUCCESS; }
  using IAsyncFile::Initialize;

  Error StickyError() const { return sticky_; }

 protected:
  ~QueryFile() override = default;

 private:
  QueryParams MakeQuery(uint32_t kind, FileSpan span, void* data, uint32_t flags);
  Error MakeResidentSpan(AsyncToken& token, const FileSpan& span);
  // Moves the position past what a read or write query moved; a failure that
  // is not quiet sticks to the file and is logged with `failure`.
  Error Moved(const QueryResult& result, size_t& size, const char* failure);

  Key key_;
  char name_[64] = {};
  Corvanta::Lock::RefPtr<IQueryHandler> handler_;
  uint64_t size_ = ~uint64_t{0};
  uint64_t position_ = 0;
  Error sticky_ = E_SUCCESS;
  QueryContext context_;
  uint32_t flags_ = 0;
  bool readOnly_;
  bool residentCapable_;
};

}  // namespace kavo
