/*
 * Puts the bytes of an index into a file or a block of memory, and makes and checks the footer
 * that ends it. A writer picks a target, may set encryption, and then calls Put in file order,
 * because offset_ is both the write position and the position handed to the cipher. Close ends a
 * good run; Discard drops a failed one and its file.
 */
#include "kavo/game/static_archive/internal/IndexOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log/crv/FileIo.h"
#include "kavo/MD5Util.h"

namespace kavo::internal {

// The digest is taken while bytes 12 to 19 are still zero, so CheckIndexFooter has to zero them
// again before it compares. The entry count is stored low byte first: 300 becomes 2C 01 00 00.
void BuildIndexFooter(uint8_t footer[ArchiveIndexLayout::kFooterSize], const ArchiveIndexLayout& layout) {
  std::memset(footer, 0, ArchiveIndexLayout::kFooterSize);
  footer[0] = ArchiveIndexLayout::kVersion;
  footer[3] = static_cast<uint8_t>(layout.blockKiB);
  footer[4] = static_cast<uint8_t>(layout.offsetBytes);
  footer[5] = static_cast<uint8_t>(layout.sizeBytes);
  footer[6] = static_cast<uint8_t>(layout.keySize);
  footer[7] = static_cast<uint8_t>(layout.hashSize);
  for (int i = 0; i < 4; ++i) footer[8 + i] = static_cast<uint8_t>(layout.entryCount >> (8 * i));
  uint8_t digest[16];
  ComputeMD5(digest, footer, ArchiveIndexLayout::kFooterSize);
  std::memcpy(footer + 12, digest, 8);
}

bool CheckIndexFooter(const uint8_t footer[ArchiveIndexLayout::kFooterSize]) {
  uint8_t copy[ArchiveIndexLayout::kFooterSize];
  std::memcpy(copy, footer, sizeof copy);
  std::memset(copy + 12, 0, 8);
  uint8_t digest[16];
  ComputeMD5(digest, copy, sizeof copy);
  return std::memcmp(digest, footer + 12, 8) == 0;
}

// hashSize must not exceed kMaxHashSize, or joined overflows; ReadFooter tests this before it
// calls.
Key ComputeIndexKey(const uint8_t* tocHash, uint32_t hashSize, const uint8_t footer[ArchiveIndexLayout::kFooterSize]) {
  uint8_t joined[ArchiveIndexLayout::kMaxHashSize + ArchiveIndexLayout::kFooterSize];
  std::memcpy(joined, tocHash, hashSize);
  std::memcpy(joined + hashSize, footer, ArchiveIndexLayout::kFooterSize);
  Key key;
  ComputeMD5Key(key, joined, hashSize + ArchiveIndexLayout::kFooterSize);
  return key;
}

IndexOutput::~IndexOutput() {
  if (fd_ >= 0) ::close(fd_);
}

Error IndexOutput::OpenFile(const char* path) {
  fd_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    errno_ = errno;
    return E_IO_ERROR;
  }
  path_ = path;
  return E_SUCCESS;
}

void IndexOutput::UseMemory(uint8_t* buffer, uint64_t size) {
  memory_ = buffer;
  memorySize_ = size;
}

void IndexOutput::SetEncryption(const PangolinKey& key, const Key& nonceKey) {
  pangolin_ = key;
  nonceKey_ = nonceKey;
}

Error IndexOutput::Put(const uint8_t* data, size_t size) {
  if (pangolin_.IsSet()) {
    // Hashes are taken over the plaintext, so the caller's bytes stay as they are.
    scratch_.assign(data, data + size);
    pangolin_.Decrypt(scratch_.data(), nonceKey_, offset_, size);
    data = scratch_.data();
  }
  if (memory_) {
    // Subtracting instead of adding keeps the test right where offset_ + size would wrap.
    if (offset_ > memorySize_ || size > memorySize_ - offset_) return E_INTERNAL_DATA_ERROR;
    std::memcpy(memory_ + offset_, data, size);
  } else if (fd_ >= 0) {
    size_t done = 0;
    while (done < size) {
      ssize_t n = crv::WriteRetry(fd_, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write that returns 0 sets no errno, so it is reported as a full disk.
        errno_ = n < 0 ? errno : ENOSPC;
        return errno_ == ENOSPC ? E_DISK_FULL : E_IO_ERROR;
      }
      done += static_cast<size_t>(n);
    }
  }
  offset_ += size;
  return E_SUCCESS;
}

Error IndexOutput::Close() {
  if (fd_ < 0) return E_SUCCESS;
  int result = ::close(fd_);
  // Cleared before the result is looked at, so that neither Discard nor the destructor closes the
  // descriptor again.
  fd_ = -1;
  if (result != 0) {
    errno_ = errno;
    return errno_ == ENOSPC ? E_DISK_FULL : E_IO_ERROR;
  }
  return E_SUCCESS;
}

void IndexOutput::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // path_ is set only by a successful open and outlives Close, so a file whose Close failed is
  // still removed here.
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace kavo::internal
