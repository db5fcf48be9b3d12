#pragma once

#include <cstdint>
#include <string>

#include "kavo/QueryHandler.h"

namespace kavo {

// One local file addressed by path, opened at the first query. The query key
// is ignored. Not locked: one thread uses a handler at a time.
class FileBufferHandler : public IQueryHandler {
 public:
  // `size` stands until the file is opened (an existing file's size replaces
  // it) or closed while it is 0.
  FileBufferHandler(std::string path, bool readOnly, uint64_t size, bool deleteOnDestroy);

  QueryResult Query(const QueryParams& params) override;

  // A missing file is created empty (also when read-only).
  bool OpenFile();
  // With remove, the file is deleted and the size becomes 0.
  void CloseFile(bool remove);
  // Copies the whole file into a new file at the target path.
  bool WriteToFile(const std::string& target);
  // Closes, renames and reopens under the new path.
  bool Rename(const std::string& newPath);
  // Closes and deletes the current file, then opens the new path.
  bool ReplacePath(const std::string& newPath);
  // Swaps the files behind the two paths through "<other>.temp"; both stay
  // closed. A failure may leave the other file under its temporary name.
  bool SwapName(FileBufferHandler& other);

  // From here on every path this handler opens, creates, renames or deletes lies below `folder`
  // and is reached without following a link.
  void ConfineTo(std::string folder) { confinedTo_ = std::move(folder); }

  const std::string& Path() const { return path_; }
  uint64_t Size() const { return size_; }
  bool IsOpen() const { return descriptor_ >= 0; }

 protected:
  ~FileBufferHandler() override;

 private:
  QueryResult Write(const QueryParams& params);
  QueryResult Read(const QueryParams& params);
  bool SeekTo(uint64_t offset);

  std::string path_;
  std::string confinedTo_;
  bool readOnly_;
  uint64_t size_;
  bool deleteOnDestroy_;
  int descriptor_ = -1;
  uint64_t position_ = 0;
};

}  // namespace kavo
