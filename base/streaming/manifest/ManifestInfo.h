#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/hash/MD5.h"
#include "base/streaming/manifest/ManifestItems.h"
#include "base/streaming/transport/HttpCallback.h"
#include "base/streaming/url/ServerList.h"

namespace Corvanta::Streaming {

class ManifestRandomNumberGenerator {
 public:
  virtual ~ManifestRandomNumberGenerator() = default;
  // 0 .. n-1.
  virtual int Next(int n);
};

// What the listings give for one file.
struct FileRecord {
  std::string localPath;
  std::string remotePath;
  int flags = 0;
  int64_t size = 0;
};

using FileEnumerator = bool (*)(void* user, const FileRecord& record);

// One parsed streaming manifest: its items, the servers to fetch them from,
// and the questions the streaming layer asks about them. Takes no lock: one
// thread reads it, and callers serialise the changing operations.
class ManifestInfo {
 public:
  // Included manifests nest at most this deep.
  static constexpr int kMaxIncludeDepth = 8;

  ManifestInfo();
  ~ManifestInfo();
  ManifestInfo(const ManifestInfo&) = delete;
  ManifestInfo& operator=(const ManifestInfo&) = delete;

  // Reading and writing.
  bool LoadManifest(const char* pathOrUrl, const char* baseFolder, const char* fallbackPath);
  bool Load(const char* pathOrUrl, const char* baseFolder, bool fromCache);
  bool ReadManifest(const char* pathOrUrl);
  bool ReadManifestFromUrl(const char* url);
  bool ReadDirectFile(const char* path);
  // Parses in place; text[length] must be readable and writable (the
  // terminator of a NUL-terminated text).
  bool ReadDirectFileFromBuffer(char* text, int64_t length);
  bool ReadIndirectFile(Corvanta::URL::ServerList* list, const char* fileName);
  static bool ValidateMD5(const char* fileName, const char* data, size_t length);
  bool WriteManifest(const char* path);
  void Reset();
  void CancelDownloads() { http.cancelled = true; }
  // How deep includes may nest; 0 refuses every include.
  void SetMaxIncludeDepth(int depth) { m_maxIncludeDepth = depth; }
  // The first pause between attempts of an included manifest (then doubled).
  void SetRetryDelayMs(uint32_t milliseconds) { m_firstRetryDelayMs = milliseconds; }
  // An included manifest's first time-out, the most it doubles to after
  // time-outs, and the most time all downloads of one load may take.
  void SetIncludeTimeouts(uint32_t firstMs, uint32_t maxMs, uint32_t walkMs) {
    m_firstTimeoutMs = firstMs;
    m_maxTimeoutMs = maxMs;
    m_walkLimitMs = walkMs;
  }

  // Linking and queries.
  bool Resolve();
  void AddServersToList();
  std::string ChooseServer(const std::vector<std::string>& names);
  std::string GetFileUrl(int32_t fileKey);
  bool EnumerateFiles(FileEnumerator callback, void* user);
  std::vector<FileRecord> ListFiles();
  std::vector<std::string> ListLocalPaths();
  std::vector<std::string> ListDirectory(const char* folder);
  std::vector<std::string> ListSubdirectories(const char* folder);
  Manifests::FileItem* FindFile(const char* itemName);
  void SetFileEnabled(int32_t fileKey, bool enabled);
  Manifests::FileItem* GetExcludedFile(int32_t fileKey);
  const Transport::TransportValues* GetFileTransport(int32_t fileKey);
  const Transport::TransportValues* GetTransport(const char* name);
  void ApplyTags(const std::vector<std::string>& tags);
  void DeactivateServer(const char* url, int32_t fileKey);
  int GetMaxRetry(const char* url, int32_t fileKey);
  std::string GetServerState();
  std::string GetManifestHash();
  std::string GetParameter(const char* name);
  void SetParameter(const char* name, const char* value);
  void SetParameter(const char* name, int value);
  void SetServerPath(const char* name, const char* path);
  void SetTransport(const char* name, const Transport::TransportValues& values);
  void SetFile(int32_t fileKey, const Manifests::FileItem& item);
  void SetFileTransportItem(const char* fileName, const char* transportName);
  void SetFilePath(const char* fileName, const char* path);
  void SetServer(const char* name, const Manifests::ServerItem& item);
  void RemoveFile(int32_t fileKey);
  static bool FreeBuffer(void* buffer);

  // Replaces the generator of the weighted server draw.
  void SetRandom(std::unique_ptr<ManifestRandomNumberGenerator> generator) { random = std::move(generator); }

  int version = 0;
  std::map<std::string, Manifests::ServerItem> servers;
  std::map<std::string, Manifests::TimeslotItem> timeslots;
  std::map<std::string, Manifests::ServerPathItem> serverPaths;
  std::map<std::string, Manifests::ParameterItem> parameters;
  std::map<std::string, Manifests::TransportItem> transports;
  std::map<int32_t, Manifests::FileItem> files;
  std::vector<Corvanta::Hash::MD5Digest> digests;
  std::string hash;
  bool loadedFromCache = false;
  Corvanta::URL::ServerList* serverList;
  std::string baseFolder;
  std::unique_ptr<ManifestRandomNumberGenerator> random;
  System_Streaming::HttpCallback http;

 private:
  Manifests::ManifestItem* GetItem(const char* tag, const char* name);
  // Refuses an include that would nest too deep or repeat one being read.
  bool EnterInclude(const std::string& name);
  void LeaveInclude();

  std::vector<std::string> m_includes;  // the includes being read, outermost first
  int m_maxIncludeDepth = kMaxIncludeDepth;
  uint32_t m_firstRetryDelayMs = 100;
  uint32_t m_firstTimeoutMs = 60000;
  uint32_t m_maxTimeoutMs = 120000;
  uint32_t m_walkLimitMs = 300000;
  uint32_t m_walkStartMs = 0;  // tick at which the outermost read began
};

// The process's manifest, made on first use.
ManifestInfo* GetManifest();
void DestroyGlobalManifest();
bool LoadManifest(const char* pathOrUrl, const char* baseFolder, const char* fallbackPath);
// The process manifest's listings.
bool EnumerateManifestFiles(FileEnumerator callback, void* user);
std::vector<FileRecord> ListManifestFiles();
std::vector<std::string> ListManifestDirectory(const char* folder);
std::vector<std::string> ListManifestLocalPaths();
std::vector<std::string> ListManifestSubdirectories(const char* folder);
std::string GetManifestServerState();
std::string GetManifestHash();

// The storage's current download rate figure for the server state; 0 until
// the storage installs its source.
void SetDownloadRateSource(int (*source)());

// Whether a path from a manifest may be joined to a folder: relative, and no
// "..", empty or "." component.
bool IsSafeManifestPath(const char* path);

}  // namespace Corvanta::Streaming
