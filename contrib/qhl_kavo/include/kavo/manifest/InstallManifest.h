#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kavo/manifest/InstallEntry.h"
#include "kavo/manifest/TaggedManifest.h"

namespace kavo {

// The binary "IN" manifest of the files of one build.
class InstallManifest : public TaggedManifest<InstallEntry> {
 public:
  static constexpr uint8_t kMagic[2] = {'I', 'N'};
  static constexpr uint8_t kVersion = 1;
  static constexpr size_t kHeaderSize = 10;
  static constexpr uint8_t kWrittenKeySize = 16;
  static constexpr size_t kSizeFieldSize = 4;

  InstallManifest();
  // count fresh entries over a copy of the definitions, all bits clear.
  InstallManifest(uint32_t count, const Tags& definitions);
  InstallManifest(InstallManifest&& other) noexcept;
  InstallManifest& operator=(InstallManifest&& other) noexcept = default;

  // Bytes used, 0 on failure.
  size_t ParseBinary(const uint8_t* data, size_t length);
  // The size of the binary form, 0 on failure. Writes it and the storage
  // encoding specification only when it fits; capacity 0 asks the size.
  uint64_t WriteBinary(uint8_t* buffer, uint64_t capacity, std::string* encodingSpec);
  // False for an empty or unsafe install path, or for two entries of one
  // path that one installation could select together; path names it.
  bool Validate(std::string* path) const;

 private:
  void RegisterColumns();
};

}  // namespace kavo
