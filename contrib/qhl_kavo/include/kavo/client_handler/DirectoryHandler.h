#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kavo/Error.h"
#include "kavo/QueryHandler.h"

namespace kavo {

// Each key as one loose file below a base directory ("xx/yy/<hex>"). A file
// that exists is complete: new files are written under a temporary name and
// renamed into place. No residency, no lock: every query uses its own
// descriptors.
class DirectoryHandler : public IQueryHandler {
 public:
  struct Parameters {
    const char* path = nullptr;      // the base directory
    bool allowParentPrefix = false;  // the base path may begin with ".."
  };

  explicit DirectoryHandler(std::string basePath);

  QueryResult Query(const QueryParams& params) override;

  // Whether `length` bytes of `text` form a relative path that stays inside
  // the folder it is joined to: not absolute, no NUL, no empty, "." or ".."
  // component.
  static bool IsContainedRelativePath(const char* text, size_t length);

  const std::string& BasePath() const { return basePath_; }

 protected:
  ~DirectoryHandler() override = default;

 private:
  QueryResult _AllocQuery(const QueryParams& q, const char* file);
  QueryResult _WriteQuery(const QueryParams& q, const char* file);
  QueryResult _ReadQuery(const QueryParams& q, const char* file);
  QueryResult _SizeQuery(const QueryParams& q, const char* file);
  // Writes `length` bytes at `offset`, never past `fileLength`.
  static Error WriteAt(int fd, uint64_t offset, uint64_t length, uint64_t fileLength, const void* data);
  // Creates every missing directory between the base path and the file.
  void MakeParentDirectories(const char* file) const;

  std::string basePath_;
};

// One reference, or null: E_INVALID_ARGUMENT for a null path, E_INVALID_PATH
// for a path that is too long, malformed, missing or not a directory.
DirectoryHandler* CreateDirectoryHandler(const DirectoryHandler::Parameters& params, Error* error);

}  // namespace kavo
