#pragma once

#include <cstdint>

#include "kavo/IFileTree.h"

namespace kavo {

// A file over a byte buffer: read-only, writable in place (fixed size), or
// growing (the empty form takes ownership of the buffers it grows).
class MemoryFile : public IFile {
 public:
  MemoryFile() = default;
  MemoryFile(void* data, uint32_t size);
  MemoryFile(const void* data, uint32_t size, bool readOnly);

  bool IsReadable() override { return true; }
  bool IsWritable() override { return !readOnly_; }
  bool IsSeekable() override { return true; }
  bool IsResident(const FileSpan&) override { return true; }
  Error Read(void* buffer, size_t& size) override;
  Error Write(const void* data, size_t& size) override;
  uint64_t Tell() override { return position_; }
  Error Seek(int64_t& offset, int origin) override;
  Error GetInfo(FileInfo& info) override;
  Error Flush() override { return E_SUCCESS; }
  Error Close() override { return E_SUCCESS; }

  const uint8_t* Data() const { return data_; }
  uint32_t Size() const { return size_; }

 protected:
  ~MemoryFile() override;

 private:
  uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t position_ = 0;
  bool readOnly_ = false;
  bool fixedSize_ = false;
  bool ownsData_ = false;
};

// Base of trees of memory files: they cannot be opened by name.
class MemoryFileTree : public IFileTree {
 public:
  Error OpenFileByName(Corvanta::Lock::RefPtr<IFile>& out, const char* text, uint32_t mode) override;

 protected:
  ~MemoryFileTree() override = default;
};

}  // namespace kavo
