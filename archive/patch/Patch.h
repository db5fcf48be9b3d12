#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Corvanta::Patch {

// Where the bytes of a patch come from when they are not all in memory.
class IStream {
 public:
  virtual ~IStream() = default;
  virtual uint32_t GetSize() = 0;
  virtual void Read(uint32_t offset, void* destination, uint32_t count) = 0;
};

// The stream of a patch held wholly in memory: nothing to read.
class NullStream : public IStream {
 public:
  uint32_t GetSize() override { return 0; }
  void Read(uint32_t, void*, uint32_t) override {}
  static NullStream* Shared();
};

// The bytes of one patch; `loaded` bytes from the start are present.
struct PatchBuffer {
  uint32_t loaded = 0;
  uint8_t* data = nullptr;
  uint32_t size = 0;
  bool ownsData = false;
  IStream* stream = nullptr;

  static PatchBuffer* OverMemory(const uint8_t* bytes, uint32_t length);
  static PatchBuffer* OverStream(IStream* stream);
  ~PatchBuffer();
  // The address of `offset` with `count` bytes present; null past the size.
  const uint8_t* EnsureLoaded(uint32_t offset, uint32_t count);
  bool ReadAt(uint32_t offset, void* destination, uint32_t count);
};

// Four-character codes as stored (the characters in order).
constexpr uint32_t FourCC(const char (&code)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(code[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(code[3])) << 24;
}

class Patch {
 public:
  virtual ~Patch() = default;
  virtual uint32_t GetSourceSize() const = 0;
  virtual uint32_t GetTargetSize() const = 0;
  virtual uint32_t GetTransformType() const = 0;
  virtual const char* GetKindName() const = 0;
  virtual const uint8_t* GetTransformData(uint32_t* length) = 0;
  virtual uint32_t GetTransformOffset() const = 0;
  virtual bool Apply(const uint8_t* source, uint32_t sourceLength, uint8_t* target, uint32_t targetCapacity) = 0;
  // Whether the data is this patch's source; the reason tells why not.
  virtual bool Verify(const uint8_t* data, uint32_t length, std::string* reason) = 0;
};

// The chunk with the magic `wanted` at or after `start`, found by walking
// the chunk heads; false at a head past the end or a chunk of size 0.
bool FindChunk(PatchBuffer* buffer, uint32_t wanted, uint32_t start, uint32_t* found);

// A range of memory read with bounds: nothing is copied from outside it.
struct MemoryRange {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  bool Read(uint32_t offset, void* destination, uint32_t count) const;
};

// Takes the buffer; null (buffer destroyed) with a reason when it is no patch.
Patch* ParsePatch(PatchBuffer* buffer, std::string* reason);
Patch* OpenPatchFromMemory(const uint8_t* bytes, uint32_t length);
bool ApplyPatchBuffer(const uint8_t* patch, uint32_t patchLength, uint8_t* target, uint32_t targetCapacity,
                      const uint8_t* source, uint32_t sourceLength);

bool ApplyBsdiff40(const uint8_t* patch, uint32_t patchLength, uint8_t* target, uint32_t targetSize,
                   const uint8_t* source, uint32_t sourceLength);
bool ApplyBsd0(const uint8_t* stream, uint32_t length, uint8_t* target, uint32_t targetSize, const uint8_t* source,
               uint32_t sourceLength);
// A new[] buffer of (length word - adjustment) bytes expanded from the
// stream, its size in `length`; null when the stream cannot fill it.
uint8_t* ExpandRle(const uint8_t* stream, uint32_t* length, uint32_t adjustment);
bool ApplyTransform(const uint8_t* chunk, uint32_t chunkSize, uint8_t* target, uint32_t targetCapacity,
                    const uint8_t* source, uint32_t sourceLength);
bool ApplyLegacyTransform(const uint8_t* patch, uint32_t length, uint8_t* target, uint32_t targetCapacity,
                          const uint8_t* source, uint32_t sourceLength);
bool CopyTransform(const uint8_t* source, uint32_t length, uint8_t* target, uint32_t targetLength);
int32_t DecodeSignMagnitude32(uint32_t value);

using PatchApply = bool (*)(const uint8_t*, uint32_t, uint8_t*, uint32_t, const uint8_t*, uint32_t);

}  // namespace Corvanta::Patch

// Through which the delta layer applies every patch.
extern Corvanta::Patch::PatchApply PatchApplyFunction;
