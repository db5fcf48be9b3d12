#pragma once

#include <cstdint>
#include <vector>

namespace System_Ulvik {
struct FileStream;
}

namespace Corvanta::Ulvik {

// What a stream does when reading or writing a file inside an archive
// fails. This handler repairs nothing: every slot reports that it is
// disabled for the file, so the failure stands.
class UvkErrorHandler {
 public:
  virtual ~UvkErrorHandler() = default;
  virtual bool HandleInitSectorTableError(System_Ulvik::FileStream* stream, void* table, uint64_t offset,
                                          uint32_t length);
  virtual bool HandleReadChecksumError(System_Ulvik::FileStream* stream);
  // True lets a damaged sector be skipped while the rest is produced.
  virtual bool RecordBadBlock(uint32_t) { return false; }
  virtual bool HandleReadUVKFileError(System_Ulvik::FileStream* stream, void* buffer, uint64_t position,
                                      uint32_t* count);
  virtual bool HandleWriteFileError(System_Ulvik::FileStream* stream, const void* buffer, uint64_t position);
  // A block whose MD5 did not match; true when the data (and maybe the
  // digest) were fetched again and should be checked once more.
  virtual bool HandleMD5BlockError(System_Ulvik::FileStream* stream, uint8_t* data, uint64_t digestTable,
                                   uint32_t block, uint32_t blockSize, uint32_t amount, uint8_t* digest);
  virtual bool HandleNonStreamableFileError(System_Ulvik::FileStream* stream, void* buffer, uint64_t offset,
                                            uint32_t amount);
  virtual bool GetBadBlocks(std::vector<uint32_t>*) { return false; }

 protected:
  static bool Disabled(const char* slot, System_Ulvik::FileStream* stream);
};

// Collects the numbers of damaged sectors and lets reading go on past them.
class UvkStandaloneRepairErrorHandler : public UvkErrorHandler {
 public:
  bool RecordBadBlock(uint32_t sector) override {
    badBlocks_.push_back(sector);
    return true;
  }
  bool GetBadBlocks(std::vector<uint32_t>* out) override {
    *out = badBlocks_;
    return true;
  }

 private:
  std::vector<uint32_t> badBlocks_;
};

// Asks the streaming storage to fetch damaged ranges again, or drops a
// damaged file from its cache archive and reads it from the archives behind.
class UvkRepairOnDemandErrorHandler : public UvkErrorHandler {
 public:
  bool HandleInitSectorTableError(System_Ulvik::FileStream* stream, void* table, uint64_t offset,
                                  uint32_t length) override;
  bool HandleMD5BlockError(System_Ulvik::FileStream* stream, uint8_t* data, uint64_t digestTable, uint32_t block,
                           uint32_t blockSize, uint32_t amount, uint8_t* digest) override;
  bool HandleNonStreamableFileError(System_Ulvik::FileStream* stream, void* buffer, uint64_t offset,
                                    uint32_t amount) override;
};

// The handler a new stream of a file gets: standalone with open flag 0x800,
// repair on demand for archives with chunk digests while repair is on.
UvkErrorHandler* MakeErrorHandler(uint32_t openFlags, const System_Ulvik::FileStream* stream);

}  // namespace Corvanta::Ulvik
