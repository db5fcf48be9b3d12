/*
 * Presents a file on disk as a buffer that is read and written by span. The file is opened by the
 * first query or copy that needs it, and created if it does not exist. The descriptor, its tracked
 * position and the size are shared state: opening sets all three, and reads and writes move the
 * position along. Renaming, replacing and swapping close the file first, because they work on
 * paths. If a confining folder is set, opening, copying, renaming and removing on close go through
 * BeneathFolder instead of plain system calls.
 */
#include "kavo/FileBufferHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log/crv/Record.h"
#include "kavo/BeneathFolder.h"

namespace kavo {

namespace {

constexpr const char* kChannel = "FileBufferHandler";
// Some messages of this handler have always gone to the memory buffer's channel.
constexpr const char* kMemoryChannel = "MemoryBufferHandler";
constexpr size_t kCopyChunk = 8192;

ssize_t ReadRetry(int fd, void* buffer, size_t length) {
  ssize_t n;
  do n = ::read(fd, buffer, length);
  while (n < 0 && (errno == EAGAIN || errno == EINTR));
  return n;
}

// Unlike ReadRetry this leaves the descriptor's own position alone, which WriteToFile depends on.
ssize_t PreadRetry(int fd, void* buffer, size_t length, off_t offset) {
  ssize_t n;
  do n = ::pread(fd, buffer, length, offset);
  while (n < 0 && (errno == EAGAIN || errno == EINTR));
  return n;
}

// Writes until every byte is out or the system refuses; `written` gets the count.
bool WriteAll(int fd, const uint8_t* data, size_t length, size_t& written) {
  written = 0;
  while (written < length) {
    ssize_t n = ::write(fd, data + written, length - written);
    if (n < 0) {
      // Nothing was written in this round, so the same rest is tried again.
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    // A write that makes no progress would repeat forever. It is treated as a full disk, and errno
    // is set because callers build their error code from it.
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    written += static_cast<size_t>(n);
  }
  return true;
}

bool FileSize(const std::string& path, uint64_t& size) {
  struct stat st;
  // Leaves size untouched on failure, so callers keep the value they had.
  if (::stat(path.c_str(), &st) != 0) return false;
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

}  // namespace

FileBufferHandler::FileBufferHandler(std::string path, bool readOnly, uint64_t size, bool deleteOnDestroy)
    : path_(std::move(path)), readOnly_(readOnly), size_(size), deleteOnDestroy_(deleteOnDestroy) {}

FileBufferHandler::~FileBufferHandler() {
  // Closing comes first, so that no descriptor is still open when the path is removed.
  CloseFile(false);
  if (deleteOnDestroy_) ::unlink(path_.c_str());
}

bool FileBufferHandler::OpenFile() {
  if (descriptor_ >= 0) {
    CRV_LOG(crv::log::LEVEL_WARNING, kChannel, "Tried to open file twice: '%s'").AddString(path_.c_str()).Emit();
    return true;
  }
  // A file written to is never reached through a link, and one made here is new: a link or a
  // file planted at a predictable name fails the open instead of taking the bytes.
  int access = readOnly_ ? O_RDONLY : O_RDWR | O_NOFOLLOW;
  uint64_t existing = 0;
  int fd;
  if (!confinedTo_.empty()) {
    const BeneathFolder beneath(confinedTo_);
    fd = beneath.Open(path_, access);
    struct stat st;
    // Takes the size from the opened descriptor rather than the path, so it belongs to the very
    // file that was opened.
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
      size_ = static_cast<uint64_t>(st.st_size);
    } else if (fd < 0 && errno == ENOENT) {
      // Only a missing file is created here; any other failure keeps fd negative and is logged
      // below.
      size_ = 0;
      fd = beneath.Open(path_, access | O_CREAT | O_EXCL);
    }
  } else if (FileSize(path_, existing)) {
    // The lookup follows links, so a link to an existing file also comes this way; for a writable
    // handler O_NOFOLLOW then refuses it.
    size_ = existing;
    fd = ::open(path_.c_str(), access | O_CLOEXEC);
  } else {
    size_ = 0;
    // O_EXCL fails if the name has been taken since the lookup, a dangling link included.
    // Read-only handlers create the file too, so reading a missing path yields an empty file.
    fd = ::open(path_.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  }
  if (fd < 0) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Failed to open file: '%s': %s")
        .AddString(path_.c_str())
        .AddString(std::strerror(errno))
        .Emit();
    return false;
  }
  descriptor_ = fd;
  // A new descriptor starts at offset 0, and SeekTo relies on the two agreeing.
  position_ = 0;
  return true;
}

void FileBufferHandler::CloseFile(bool remove) {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
    descriptor_ = -1;
  }
  // A nonzero size is kept. Only 0, as left by creating the file, is looked up again, and it stays
  // 0 if the file cannot be found.
  if (size_ == 0) FileSize(path_, size_);
  if (remove) {
    if (confinedTo_.empty())
      ::unlink(path_.c_str());
    else
      BeneathFolder(confinedTo_).Remove(path_);
    size_ = 0;
  }
}

bool FileBufferHandler::SeekTo(uint64_t offset) {
  // Sequential access needs no system call: after 3 bytes at offset 2 the position is 5, and a
  // query at 5 goes straight on.
  if (offset == position_) return true;
  if (::lseek(descriptor_, static_cast<off_t>(offset), SEEK_SET) < 0) return false;
  position_ = offset;
  return true;
}

QueryResult FileBufferHandler::Query(const QueryParams& params) {
  QueryResult result;
  if (descriptor_ < 0 && !OpenFile()) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "FileBufferHandler - Execute error").Emit();
    result.error = E_IO_ERROR;
    return result;
  }
  // A write takes precedence: if read bits are set as well, they are not acted on.
  if (params.kind & QA_WRITE_DATA) return Write(params);
  if (params.kind & QA_READ_MAXSIZE) result.size = size_;
  if (params.kind & QA_READ_DATA) return Read(params);
  return result;
}

QueryResult FileBufferHandler::Write(const QueryParams& params) {
  QueryResult result;
  size_t written = 0;
  // If the seek fails, WriteAll is not called, written stays 0 and the position does not move.
  bool ok = SeekTo(params.span.offset) &&
            WriteAll(descriptor_, static_cast<const uint8_t*>(params.data), params.span.size, written);
  // The descriptor moved by what was written, also on a failure part way.
  position_ += written;
  if (!ok) {
    // Saved at once, because the logging calls below may change errno before the result is chosen.
    int error = errno;
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Failed to execute - write fail: %s(readonly: %d), %s")
        .AddString(path_.c_str())
        .AddBool(readOnly_)
        .AddString(std::strerror(error))
        .Emit();
    // A short write reports what did land.
    result.error = error == ENOSPC ? E_DISK_FULL : E_IO_ERROR;
    result.bytes = written;
    return result;
  }
  result.bytes = written;
  return result;
}

QueryResult FileBufferHandler::Read(const QueryParams& params) {
  QueryResult result;
  result.size = size_;
  if (!params.data) return result;
  // Clipping bounds the read by the known size: {1, 100} on a 10-byte file becomes 9 bytes from
  // offset 1.
  FileSpan span = params.span == kWholeKeySpan ? FileSpan{0, size_} : params.span.Clip(size_);
  if (!SeekTo(span.offset)) {
    CRV_LOG(crv::log::LEVEL_ERROR, kMemoryChannel, "Failed to execute - read fail: %s, %d")
        .AddString(path_.c_str())
        .AddInt(errno)
        .Emit();
    result.error = E_IO_ERROR;
    return result;
  }
  // An empty span makes no read call. Otherwise this is a single read that may return less than
  // asked, and the byte count tells the caller how much arrived.
  ssize_t n = span.size ? ReadRetry(descriptor_, params.data, span.size) : 0;
  if (n < 0) {
    CRV_LOG(crv::log::LEVEL_ERROR, kMemoryChannel, "Failed to execute - read fail: %s, %d")
        .AddString(path_.c_str())
        .AddInt(errno)
        .Emit();
    result.error = E_IO_ERROR;
    return result;
  }
  position_ += static_cast<uint64_t>(n);
  result.bytes = static_cast<uint64_t>(n);
  return result;
}

bool FileBufferHandler::WriteToFile(const std::string& target) {
  if (descriptor_ < 0 && !OpenFile()) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "FileBufferHandler - WriteToFile error: '%s'")
        .AddString(target.c_str())
        .Emit();
    return false;
  }
  // O_EXCL means the target must not exist yet; a copy never overwrites a file or goes through a
  // link.
  const int create = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int out =
      confinedTo_.empty() ? ::open(target.c_str(), create, 0666) : BeneathFolder(confinedTo_).Open(target, create);
  if (out < 0) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Failed to create file '%s': %s")
        .AddString(target.c_str())
        .AddString(std::strerror(errno))
        .Emit();
    return false;
  }
  // Positional reads from the start: the copy holds the whole file whatever
  // the last query left the descriptor at, and the descriptor stays put.
  uint8_t chunk[kCopyChunk];
  off_t offset = 0;
  bool ok = true;
  for (;;) {
    ssize_t n = PreadRetry(descriptor_, chunk, sizeof chunk, offset);
    size_t written = 0;
    // Zero marks the end of the file, so the copy follows the file's real length and not size_.
    if (n == 0) break;
    if (n < 0 || !WriteAll(out, chunk, static_cast<size_t>(n), written)) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Failed to write into '%s': %s")
          .AddString(target.c_str())
          .AddString(std::strerror(errno))
          .Emit();
      ok = false;
      break;
    }
    offset += n;
  }
  // Some file systems report a failed write only on close, so its result counts too. It is logged
  // only if the loop has not already reported an error.
  if (::close(out) != 0 && ok) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Failed to write into '%s': %s")
        .AddString(target.c_str())
        .AddString(std::strerror(errno))
        .Emit();
    ok = false;
  }
  return ok;
}

bool FileBufferHandler::Rename(const std::string& newPath) {
  // On failure the handler stays closed under its old path, and the next query opens it again.
  CloseFile(false);
  const bool renamed = confinedTo_.empty() ? ::rename(path_.c_str(), newPath.c_str()) == 0
                                           : BeneathFolder(confinedTo_).Rename(path_, newPath);
  if (!renamed) {
    CRV_LOG(crv::log::LEVEL_ERROR, kMemoryChannel, "Failed to rename - %s -> %s, %d")
        .AddString(path_.c_str())
        .AddString(newPath.c_str())
        .AddInt(errno)
        .Emit();
    return false;
  }
  path_ = newPath;
  // The open finds the moved file and takes its size; a failure here is returned as false although
  // the rename itself was done.
  return OpenFile();
}

// Deletes the file at the old path and goes on with the new one, which the open creates empty if
// it does not exist.
bool FileBufferHandler::ReplacePath(const std::string& newPath) {
  CloseFile(false);
  ::unlink(path_.c_str());
  path_ = newPath;
  return OpenFile();
}

bool FileBufferHandler::SwapName(FileBufferHandler& other) {
  CloseFile(false);
  other.CloseFile(false);
  const std::string temp = other.path_ + ".temp";
  // Three steps through a spare name: with paths a and b, b moves to b.temp, a moves to b, then
  // b.temp moves to a. The order matters, since a rename replaces an existing target.
  const std::pair<const std::string*, const std::string*> steps[] = {
      {&other.path_, &temp}, {&path_, &other.path_}, {&temp, &path_}};
  for (const auto& [from, to] : steps) {
    if (::rename(from->c_str(), to->c_str()) != 0) {
      CRV_LOG(crv::log::LEVEL_ERROR, kMemoryChannel, "Failed to rename in SwapName - %s -> %s, %s")
          .AddString(from->c_str())
          .AddString(to->c_str())
          .AddString(std::strerror(errno))
          .Emit();
      return false;
    }
  }
  // The paths stay with their handlers while the files change places, so the sizes have to follow
  // the files.
  std::swap(size_, other.size_);
  return true;
}

}  // namespace kavo
