#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kavo/Key.h"
#include "kavo/QueryHandler.h"
#include "kavo/info/InstallationInfo.h"
#include "kavo/manifest/InstallManifest.h"

namespace kavo {

class IEncodingHandler;

// Told by a background update which encoded keys reached local storage.
class ClientUpdateListener {
 public:
  virtual ~ClientUpdateListener() = default;
  virtual void OnKeyAvailable(const Key& eKey) = 0;
  // Returns once no file is being installed.
  virtual void Pause() = 0;
  virtual void Resume() = 0;
};

class InstallerToolCallback {
 public:
  virtual ~InstallerToolCallback() = default;
  virtual void OnInstallFile(const char* installPath, uint64_t contentSize) = 0;
  virtual void OnError(int code, const char* text) = 0;
  virtual void OnMessage(const char* text) = 0;
};

// A whole item through `handler`. A non-zero `length` reads exactly that
// many bytes; 0 reads the item's full size. On return `data` and `length`
// hold what was read.
QueryResult FetchItem(IQueryHandler* handler, const Key& key, std::unique_ptr<uint8_t[]>& data, uint64_t& length,
                      uint32_t flags);

// Puts the loose files of a build on disk from local storage and keeps the
// installation table. Files it writes are only ever the install paths of the
// builds it knows; anything else in the install folder is left alone.
class InstallerTool final : public ClientUpdateListener {
 public:
  enum Code : int {
    kOk = 0,
    kOpenFailed = 1,
    kSizeMismatch = 2,
    kWriteFailed = 4,
    kReadFailed = 6,
    kManifestFetchFailed = 7,
    kManifestInvalid = 8,
    kBuildConfigFetchFailed = 9,
    kBuildConfigInvalid = 10,
    kPathTooLong = 11,
    kCreateFolderFailed = 12,
    kRemoveFileFailed = 13,
    kNoInstallPath = 14,
    kBadTagQuery = 16,
    kNoEncodedKey = 17,
    kNotPrepared = 18,
  };
  static constexpr size_t kMaxPath = 1023;

  ~InstallerTool() override;
  InstallerTool(const InstallerTool&) = delete;
  InstallerTool& operator=(const InstallerTool&) = delete;

  bool LoadInstallInfo(const char* path);
  bool SaveInstallInfo(const char* path);
  bool AddInstallInfo(const InstallInfoEntry& entry);
  bool FindCurrentEntry(InstallInfoEntry** out);
  InstallInfoEntry* DeactivateCurrent();
  void SetCurrentVersion(const char* version);
  InstallationInfo& GetInstallInfo() { return info_; }

  int Prepare(const InstallInfoEntry& entry);
  int Install();
  bool SwitchBranch(const char* branch);
  bool Uninstall();
  bool Fetch(IQueryHandler* handler, const Key& key, std::unique_ptr<uint8_t[]>& data, uint64_t& length,
             uint32_t flags);

  void OnKeyAvailable(const Key& eKey) override;
  void Pause() override;
  void Resume() override;

 private:
  friend InstallerTool* CreateInstallerTool(IQueryHandler*, IQueryHandler*, IEncodingHandler*, const char*,
                                            InstallerToolCallback*, const char*);
  struct LoadedManifest {
    std::unique_ptr<InstallManifest> manifest;
    std::vector<uint8_t> bits;
  };
  using EntryList = std::vector<const InstallEntry*>;

  InstallerTool(IQueryHandler* config, IQueryHandler* data, IEncodingHandler* encoding, std::string basePath,
                InstallerToolCallback* callback, std::string storagePath);

  void Message(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void ReportError(int code, const std::string& text);

  bool GetInstallKey(const Key& buildKey, Key& installKey);
  int ObtainInstallKey(InstallInfoEntry& entry);
  int LoadManifest(const Key& installKey, const std::string& tags, const std::string& branch, LoadedManifest& out);
  int GetInstallPath(const InstallEntry& entry, std::string& path);
  int InstallFile(const InstallEntry& entry, bool force);
  // The entry's content from local storage into the open file `fd`.
  int CopyContent(const InstallEntry& entry, const std::string& path, int fd);
  // Reports a failed read of the entry's content, marking storage for repair
  // when the read found it damaged; returns kReadFailed.
  int StorageFailure(const InstallEntry& entry, const std::string& path, const QueryResult& r, const char* what);
  int PrepareOutput(const std::string& path);
  int CreateParentDirectories(const std::string& path);
  int InstallFiles(const LoadedManifest& m, bool force);
  bool UninstallFiles(const LoadedManifest& m);
  bool SwitchBuild(const LoadedManifest& current, const LoadedManifest& target);
  int InstallBuild(InstallInfoEntry entry);
  EntryList SelectEntries(const LoadedManifest& m) const;
  bool IsOwnOutput(const std::string& path) const;
  // No folder between the install folder and path is a link.
  bool ReachableWithoutLinks(const std::string& path) const;
  // A regular file reached without links.
  bool IsInstalledFile(const std::string& path) const;
  // Appends the tree below folder, deepest first (path, is a folder); false
  // when it holds anything but folders and files of known builds.
  bool CollectOwnTree(const std::string& folder, std::vector<std::pair<std::string, bool>>& out) const;
  void RemoveEmptyFoldersUpToBase(std::string folder);

  void WorkerMain();
  bool ProcessQueue(std::unique_lock<std::mutex>& lock);
  void StopWorker();

  IQueryHandler* config_;
  IQueryHandler* data_;
  IEncodingHandler* encoding_;
  InstallerToolCallback* callback_;
  std::string basePath_;
  std::string storagePath_;  // where the repair marker goes; empty: none
  InstallationInfo info_;

  std::mutex mutex_;
  std::condition_variable workAvailable_;
  std::condition_variable pauseAcknowledged_;
  std::thread worker_;

  LoadedManifest target_;
  std::map<Key, const InstallEntry*> eKeyIndex_;
  std::vector<uint8_t> installed_;
  std::list<const InstallEntry*> queue_;
  bool stop_ = false;
  bool pause_ = false;
  bool paused_ = false;
  // Keys announced since the worker's last pass: a file that failed is
  // tried again with the next work, not over and over on its own.
  bool newWork_ = false;
  bool stopped_ = false;
  InstallInfoEntry pending_;
  // Absolute paths of every file a known build puts on disk: the only files
  // the tool may delete or replace with a folder.
  std::set<std::string> ownPaths_;
  mutable std::mutex ownPathsMutex_;
};

// Null for a null or empty base path, one longer than the tool can hold, or
// one that does not normalise. storagePath is the client handler's base path
// that takes the repair marker when storage turns out damaged.
InstallerTool* CreateInstallerTool(IQueryHandler* config, IQueryHandler* data, IEncodingHandler* encoding,
                                   const char* basePath, InstallerToolCallback* callback,
                                   const char* storagePath = nullptr);

}  // namespace kavo
