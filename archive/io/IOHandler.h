#pragma once

#include <cstdint>

namespace System_Ulvik {

struct FileStream;

// How the stored bytes of a file inside an archive become its content. The
// base stream (normally the archive's disk stream) is counted; base offset is
// where the file's stored bytes begin in it.
class IOHandler {
 public:
  IOHandler(FileStream* owner, FileStream* base, uint64_t baseOffset);
  virtual ~IOHandler();
  IOHandler(const IOHandler&) = delete;
  IOHandler& operator=(const IOHandler&) = delete;

  virtual bool ReadData(void* buffer, uint64_t offset, uint32_t* count);
  virtual bool InitializeAndRead(void* buffer, uint64_t offset, uint32_t* count);
  // Maps a content range to the stored bytes that hold it (relative to the stored data).
  virtual bool GetPhysicalAddressSpan(uint64_t* offset, uint32_t* count, bool localOnly);
  virtual bool WriteData(const void* buffer, uint64_t offset, uint32_t count);
  virtual bool Finalize() { return true; }
  virtual uint32_t ClampReadAmount(uint32_t count, const FileStream* stream, uint64_t offset);
  virtual void ResetBaseOffset();
  virtual bool OnSizeGrown() { return true; }
  virtual void SetExpectedSize(uint64_t) {}
  // Whether the handler writes a file of its archive.
  virtual bool Writes() const { return false; }
  // A write of the file's bytes failed and was not made good: the file is
  // not what its writer meant, whatever it was closed with.
  bool WriteFailed() const { return writeFailed_; }
  // The writer gave the file up: it is not to enter the archive.
  void Discard() { discarded_ = true; }
  bool Discarded() const { return discarded_; }

  FileStream* Owner() const { return owner_; }
  FileStream* Base() const { return base_; }
  uint64_t BaseOffset() const { return baseOffset_; }
  // Reads and writes go to another base stream (counted) from now on.
  void ReplaceBase(FileStream* base);
  // The stored bytes live in `base` from `baseOffset` on: a file written
  // there needs no place of its own any more.
  virtual void Rebase(FileStream* base, uint64_t baseOffset);

  // The readEntry targets.
  static bool CallReadData(IOHandler* handler, void* buffer, uint64_t offset, uint32_t* count);
  static bool CallInitializeAndRead(IOHandler* handler, void* buffer, uint64_t offset, uint32_t* count);

 protected:
  FileStream* owner_;
  FileStream* base_;
  uint64_t baseOffset_;
  bool writeFailed_ = false;
  bool discarded_ = false;
};

// Stored bytes are the content.
class UlvikReadHandler : public IOHandler {
 public:
  using IOHandler::IOHandler;

  bool ReadData(void* buffer, uint64_t offset, uint32_t* count) override;
  bool WriteData(const void*, uint64_t, uint32_t) override { return false; }
  uint32_t ClampReadAmount(uint32_t count, const FileStream* stream, uint64_t offset) override;
  // Raw read of stored bytes at an offset relative to the stored data.
  virtual bool PerformRead(void* buffer, uint64_t offset, uint32_t count);
};

}  // namespace System_Ulvik
