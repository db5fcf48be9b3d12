/*
 * Wraps one POSIX descriptor in calls that answer with Error codes. Read, Write and Seek take a
 * size or offset by reference and put the real outcome back into it. A negative fd_ marks a closed
 * file: Close sets it, and the other operations test it before they reach the system.
 */
#include "kavo/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log/crv/FileIo.h"
#include "base/log/crv/Record.h"
#include "kavo/SystemError.h"

namespace kavo {
namespace {

constexpr const char* kChannel = "File";

uint64_t MicrosecondsOf(const struct stat& st) { return static_cast<uint64_t>(st.st_mtime) * 1000000u; }

}  // namespace

File::File(int descriptor, const char* name, bool readOnly)
    : name_(name ? name : ""), readOnly_(readOnly), fd_(descriptor) {}

File::File(int descriptor, std::string name, bool readOnly)
    : name_(std::move(name)), readOnly_(readOnly), fd_(descriptor) {}

File::File(int descriptor, const Path& name, bool readOnly) : File(descriptor, name.ToString(), readOnly) {}

File::~File() {
  // Owners are meant to Close; a forgotten descriptor must not outlive the file.
  if (fd_ >= 0) ::close(fd_);
}

Error File::Open(Corvanta::Lock::RefPtr<IFile>& out, const char* nativePath, const Path& name, uint32_t mode) {
  if (!nativePath) return E_INVALID_ARGUMENT;
  int access = mode & 3;
  // Zero is handled apart because 0 - 1 would set every flag bit. Otherwise 2 becomes 1 (O_WRONLY)
  // and 3 becomes 2 (O_RDWR).
  int flags = access == 0 ? O_RDONLY : access - 1;  // 1 read, 2 write, 3 read-write
  if (mode & OPEN_CREATE) flags |= O_CREAT;
  int fd = ::open(nativePath, flags | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Saved at once, since the logging calls may change errno.
    int err = errno;
    if (err == ENOENT) return E_NOT_FOUND;
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Open fail for %s (%x): %s ErrorCode: %d")
        .AddString(nativePath)
        .AddUInt(static_cast<uint32_t>(flags))
        .AddString(std::strerror(err))
        .AddInt(err)
        .Emit();
    return MapSystemError(SystemCall::kOpenFile, err);
  }
  out = Corvanta::Lock::RefPtr<IFile>(new File(fd, name, true));
  return E_SUCCESS;
}

Error File::Read(void* buffer, size_t& size) {
  if (fd_ < 0) {
    size = 0;
    return E_INVALID_ARGUMENT;
  }
  ssize_t n = crv::ReadRetry(fd_, buffer, size);
  if (n < 0) {
    size = 0;
    return E_IO_ERROR;
  }
  // The caller passes the buffer's capacity and gets back the bytes read, which may be fewer.
  size = static_cast<size_t>(n);
  return E_SUCCESS;
}

Error File::Write(const void* data, size_t& size) {
  if (fd_ < 0) {
    size = 0;
    return E_INVALID_ARGUMENT;
  }
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  // A short write goes on where it stopped: if 60 of 100 bytes are taken, the next call offers 40
  // from p + 60. On failure, size reports what was written so far.
  while (done < size) {
    ssize_t n = crv::WriteRetry(fd_, p + done, size - done);
    // Zero counts as a failure too, or the loop could repeat without progress.
    if (n <= 0) {
      Error e = n < 0 && errno == ENOSPC ? E_DISK_FULL : E_IO_ERROR;
      size = done;
      return e;
    }
    done += static_cast<size_t>(n);
  }
  return E_SUCCESS;
}

uint64_t File::Tell() {
  if (fd_ < 0) return 0;
  off_t at = ::lseek(fd_, 0, SEEK_CUR);
  return at < 0 ? 0 : static_cast<uint64_t>(at);
}

Error File::Seek(int64_t& offset, int origin) {
  // The origin indexes kWhence, so it must be checked first.
  if (fd_ < 0 || origin < 0 || origin > 2) return E_INVALID_ARGUMENT;
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  off_t at = ::lseek(fd_, static_cast<off_t>(offset), kWhence[origin]);
  if (at < 0) return E_IO_ERROR;
  // A displacement goes in and the absolute position comes out: -10 from the end of a 100-byte
  // file returns 90.
  offset = at;
  return E_SUCCESS;
}

Error File::GetInfo(FileInfo& info) {
  if (fd_ < 0) return E_INVALID_ARGUMENT;
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to stat file '%s': %s")
        .AddString(name_.c_str())
        .AddString(std::strerror(errno))
        .Emit();
    return E_IO_ERROR;
  }
  info = FileInfo();
  info.flags = FI_TIME_VALID | FI_SIZE_VALID;
  info.isDirectory = false;
  info.modificationTime = MicrosecondsOf(st);
  info.size = static_cast<uint64_t>(st.st_size);
  return E_SUCCESS;
}

Error File::Close() {
  if (fd_ < 0) return E_SUCCESS;
  int fd = fd_;
  // Cleared before closing, so that neither a second Close nor the destructor can close a number
  // the system has since given to another file.
  fd_ = -1;
  if (::close(fd) != 0) {
    int err = errno;
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to close file '%s': %s")
        .AddString(name_.c_str())
        .AddString(std::strerror(err))
        .Emit();
    return err == ENOSPC ? E_INSUFFICIENT_CAPACITY : E_IO_ERROR;
  }
  return E_SUCCESS;
}

}  // namespace kavo
