#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/lock/RefPtr.h"
#include "kavo/IFile.h"
#include "kavo/IKeyService.h"
#include "kavo/Key.h"
#include "kavo/encoding/Decoder.h"
#include "kavo/encoding/Encoder.h"

namespace kavo {

class AsyncControl;
class QueryContext;
class Verifier;

struct EncodedFileParams {
  Key key;                   // names the file; empty: the inner file's name
  uint64_t cSize = 0;        // decoded size
  Key eKey;                  // expected E-key; empty: not compared
  uint64_t eSize = 0;        // encoded size; 0: none given (nothing can be read)
  std::string encodingSpec;  // empty: read only
  IFile* file = nullptr;     // holds the encoded bytes
  IKeyService* keyService = nullptr;
  QueryContext* queryContext = nullptr;
  IAsyncFile* residentFile = nullptr;
  AsyncControl* asyncControl = nullptr;
};

namespace internal {

// The decoded view of an encoded object held in an inner file: reads decode
// on the fly (one block cached for random access), writes encode and store
// the header last. Not locked.
class EncodedFileBase {
 public:
  explicit EncodedFileBase(const EncodedFileParams& params);
  ~EncodedFileBase();
  EncodedFileBase(const EncodedFileBase&) = delete;
  EncodedFileBase& operator=(const EncodedFileBase&) = delete;

  bool IsReadable() const { return !encoder_; }
  bool IsWritable();
  bool IsSeekable();
  bool IsResident(const FileSpan& span);
  bool IsVerified() const { return encoder_ || Initialised(); }
  Error Initialize();
  void SetOptions(uint64_t options);
  uint64_t GetOptions();
  Error Read(void* buffer, size_t& size);
  Error Write(const void* data, size_t& size);
  uint64_t Tell();
  Error Seek(int64_t& offset, int origin);
  Error GetInfo(FileInfo& info);
  Error Flush();
  Error Close();
  const char* GetName();
  // The E-key the finished encoder computed; empty unless writing is done.
  Key GetEKey() const;

  // For a wrapper that makes the object resident step by step.
  bool IsWriting() const { return encoder_ != nullptr; }
  bool IsInitialised() const { return Initialised(); }
  // The header step reading only what the inner file has at hand.
  Error HeaderStepPartial() { return HeaderStep(true); }
  // Encoded bytes read from the inner file so far (decoded or buffered).
  uint64_t InputReached() const;
  uint64_t GetCSize() const { return cSize_; }
  uint64_t GetESize() const { return eSize_; }
  // The encoded range holding the decoded span (clipped to the object);
  // needs an initialised file.
  Error GetEncodedSpan(const FileSpan& span, FileSpan* encoded);

 private:
  Error HeaderStep(bool partial);
  Error Fill(size_t maximum, bool partial, size_t* got);
  void DropInput(size_t n);
  Error SyncInner(uint64_t inputOffset);
  Error LoadBlock();
  Error StreamRead(uint8_t* out, size_t& size);
  // Clears the stored blocks that overlap the span and fail verification, or
  // the whole object when its header does not verify.
  void Repair(uint64_t offset, uint64_t count);
  // The steps of Repair. False when the header could not be verified (what
  // could be cleared then is).
  bool VerifyRepairHeader(Verifier& verifier, std::vector<uint8_t>& work);
  void RepairBlock(Verifier& verifier, std::vector<uint8_t>& work, uint32_t block, uint64_t offset, uint64_t count);
  // Seeks the file to the block; false, logged, when it cannot.
  bool SeekToBlock(uint32_t block, uint64_t inStart);
  // Reads `got` bytes at the block; `got` becomes what was read (0 where
  // storage has none of it). False, logged, on any other read failure.
  bool ReadBlock(std::vector<uint8_t>& work, uint32_t block, uint64_t inStart, size_t& got);
  bool BlockIsBad(Verifier& verifier, std::vector<uint8_t>& work, size_t got, uint32_t block, uint64_t inStart,
                  uint64_t encoded);
  bool ClearEncoded(uint64_t at, uint64_t size);
  void RestartDecoding();
  bool HeaderParsed() const;
  bool Initialised() const;

  char name_[33] = {};
  uint64_t ownOptions_ = 0;
  Key key_;
  uint64_t cSize_;
  Key eKey_;
  uint64_t eSize_;
  std::string encodingSpec_;
  Corvanta::Lock::RefPtr<IFile> file_;
  IKeyService* keyService_;
  QueryContext* queryContext_;
  Decoder decoder_;
  std::unique_ptr<Encoder> encoder_;
  bool initialised_ = false;
  uint64_t position_ = 0;
  std::vector<uint8_t> input_;
  size_t fill_ = 0;
  uint32_t blockCount_ = 0;
  uint32_t cachedIndex_ = 0;
  uint64_t cachedOffset_ = 0;
  uint64_t cachedSize_ = 0;
  std::vector<uint8_t> cache_;
  bool cacheValid_ = false;
  uint64_t written_ = 0;  // encoded bytes produced, without the header
  Key eKeyWritten_;
};

}  // namespace internal

// A synchronous encoded file; one thread at a time.
class EncodedFile : public IFile {
 public:
  explicit EncodedFile(const EncodedFileParams& params) : base_(params) {}

  bool IsReadable() override { return base_.IsReadable(); }
  bool IsWritable() override { return base_.IsWritable(); }
  bool IsSeekable() override { return base_.IsSeekable(); }
  bool IsResident(const FileSpan& span) override { return base_.IsResident(span); }
  bool IsVerified() override { return base_.IsVerified(); }
  Error Initialize() override { return base_.Initialize(); }
  void SetOptions(const uint64_t& options) override { base_.SetOptions(options); }
  uint64_t GetOptions() override { return base_.GetOptions(); }
  Error Read(void* buffer, size_t& size) override { return base_.Read(buffer, size); }
  Error Write(const void* data, size_t& size) override { return base_.Write(data, size); }
  uint64_t Tell() override { return base_.Tell(); }
  Error Seek(int64_t& offset, int origin) override { return base_.Seek(offset, origin); }
  Error GetInfo(FileInfo& info) override { return base_.GetInfo(info); }
  Error Flush() override { return base_.Flush(); }
  Error Close() override { return base_.Close(); }
  const char* GetName() override { return base_.GetName(); }
  Key GetEKey() const { return base_.GetEKey(); }

 protected:
  ~EncodedFile() override = default;

 private:
  internal::EncodedFileBase base_;
};

}  // namespace kavo
