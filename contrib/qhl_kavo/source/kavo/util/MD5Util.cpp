#include "kavo/MD5Util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/hash/MD5.h"
#include "base/log/crv/FileIo.h"
#include "base/log/crv/Record.h"

namespace kavo {

Error ComputeFileMD5(uint8_t digest[16], const char* path, size_t chunkSize, const std::atomic<bool>* cancel) {
  // The base runtime's block-hashing MD5: the log core's compact one runs at
  // about half its speed, and whole installs are checked through here.
  Corvanta::Hash::MD5Context context;
  Corvanta::Hash::MD5Init(&context);
  auto finish = [&](Error result) {
    Corvanta::Hash::MD5Final(&context, digest);
    return result;
  };
  // A zero chunk would read nothing and report the digest of an empty file.
  if (!path || chunkSize == 0) return finish(E_INVALID_ARGUMENT);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return finish(E_FAILURE);
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[chunkSize]);
  Error result = E_SUCCESS;
  for (;;) {
    ssize_t n = crv::ReadRetry(fd, buffer.get(), chunkSize);
    if (n < 0) {
      CRV_LOG(crv::log::LEVEL_ERROR, "MD5Util", "Failed to get MD5 for %s : %s")
          .AddString(path)
          .AddString(std::strerror(errno))
          .Emit();
      result = E_FAILURE;
      break;
    }
    if (n == 0) break;
    Corvanta::Hash::MD5Update(&context, buffer.get(), static_cast<size_t>(n));
    if (cancel && cancel->load(std::memory_order_relaxed)) {
      result = E_CANCEL;
      break;
    }
  }
  ::close(fd);
  return finish(result);
}

Error ComputeFileMD5Key(Key& key, const char* path, size_t chunkSize, const std::atomic<bool>* cancel) {
  uint8_t digest[16];
  Error result = ComputeFileMD5(digest, path, chunkSize, cancel);
  if (result == E_SUCCESS) key.Assign(digest, sizeof digest);
  return result;
}

void ComputeMD5(uint8_t digest[16], const void* data, size_t length) { Corvanta::Hash::MD5(digest, data, length); }

Key ComputeMD5Key(Key& key, const void* data, size_t length) {
  uint8_t digest[16];
  Corvanta::Hash::MD5(digest, data, length);
  key.Assign(digest, sizeof digest);
  return key;
}

}  // namespace kavo
