/*
 * Move-only ownership of one file descriptor: a move empties its source through Release, so two
 * objects do not close the same number, and -1 stands for owning nothing.
 */
#pragma once

namespace qhl {

// One owned descriptor, closed with the object.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { Close(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int Get() const { return fd_; }
  bool IsValid() const { return fd_ >= 0; }
  // 0 or errno.
  int Close();
  void Reset(int fd);
  // Hands the descriptor to the caller, who must close it.
  int Release();

 private:
  int fd_ = -1;
};

}  // namespace qhl
