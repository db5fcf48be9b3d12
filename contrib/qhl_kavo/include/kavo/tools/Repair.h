#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kavo/Error.h"
#include "kavo/Key.h"
#include "kavo/tools/LooseFileCheck.h"

namespace kavo {

// Told by a storage-folder scan what it found; false stops the scan.
class RepairListener {
 public:
  enum Problem : int { kFileFailedCheck = 1, kFileNotDeleted = 2 };
  virtual ~RepairListener() = default;
  virtual bool OnFileProblem(int kind, const char* path) = 0;
  virtual bool OnProgress(const char* path, uint64_t checked, uint64_t total, uint32_t files) = 0;
};

// Collects the files of a folder tree whose names pass a filter, then checks
// each and deletes the broken ones when asked.
class FolderScanner {
 public:
  using NameFilter = std::function<bool(const char* name, size_t length)>;
  using FileCheck = std::function<Error(const char* path)>;
  struct File {
    std::string path;
    uint64_t size = 0;
  };

  FolderScanner(const char* root, RepairListener* listener, NameFilter filter, bool deleteBroken, int depth);
  void ProcessFiles(const FileCheck& check);
  const std::vector<File>& Files() const { return files_; }
  uint64_t TotalSize() const { return totalSize_; }

 private:
  void Scan(const std::string& folder, int depth);

  std::vector<File> files_;
  std::string root_;
  RepairListener* listener_;
  NameFilter filter_;
  bool deleteBroken_;
  uint64_t totalSize_ = 0;
};

bool IsIndexFileName(const char* name, size_t length);
bool IsHashFileName(const char* name, size_t length);
// 0 when the MD5 of the file matches the 32 hex digits of its name (or the
// path has no folder), E_FAILURE when unreadable, E_DATA_ERROR when different.
Error CheckHashNamedFile(const char* path, size_t readSize);
bool CheckConfigFile(const char* configFolder, const Key& key);
void CheckIndexFolder(const char* folder, RepairListener* listener, bool deleteBroken);
void CheckHashNamedFiles(const char* folder, RepairListener* listener, bool deleteBroken);
bool HasStorageFolders(const char* storagePath);

// Rebuilds the index of a local container from the record headers in its
// data files: index files that no longer check are replaced, entries of the
// intact ones kept. No other process may use the container meanwhile.
bool RebuildContainerIndex(const char* dataDirectory);
// Storage left marked for repair (by a read that met damaged local data):
// broken archive index and configuration files are deleted, the container
// index rebuilt, and the mark removed. True when nothing was marked.
bool RepairLocalStorage(const char* storagePath);

struct RepairParams {
  std::string storagePath;
  std::string installPath;
  std::string installationTablePath;
  LooseFileCheckCallback check;
  LooseFileReportCallback report;
  bool downloadAllowed = false;
  bool repairStorage = false;      // storage marked for repair is repaired first
  std::string keyFolder, keyName;  // a key file "<keyFolder>/<keyName>.pk" for a downloaded manifest
};

// True when the active build's manifest was read, every selected file passed
// and both configuration files in storage are good. Installed files are never
// rewritten, only broken ones deleted.
bool Repair(const RepairParams& params);
bool RepairByHash(const char* installPath, const char* storagePath, const char* tablePath, const char* keyFolder,
                  const char* keyName);
bool CheckBySize(const char* installPath, const char* storagePath, const char* tablePath);

}  // namespace kavo
