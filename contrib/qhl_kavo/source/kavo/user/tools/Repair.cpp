/*
 * Repairs or checks an installation, and holds the scans that verify storage files by content.
 * Repair takes the active entry of the installation table, gets the install manifest from local
 * storage or else by download, walks the loose files with the caller's check and report, and then
 * verifies two config files against the hashes in their names. The folder scans are separate from
 * that path: FolderScanner lists the matching files when constructed, and ProcessFiles then checks
 * them, informs the listener and may delete the broken ones.
 */
#include "kavo/tools/Repair.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "base/log/crv/FileIo.h"
#include "base/log/crv/Record.h"
#include "kavo/Path.h"
#include "kavo/QueryHandler.h"
#include "kavo/client_handler/ClientHandler.h"
#include "kavo/container/ContainerRepairMarker.h"
#include "kavo/download/DownloadHandler.h"
#include "kavo/download/DownloadUtil.h"
#include "kavo/encoding/ItemUtilities.h"
#include "kavo/encoding/Md5State.h"
#include "kavo/encoding/PangolinKey.h"
#include "kavo/info/InstallationInfo.h"
#include "kavo/manifest/InstallManifest.h"
#include "kavo/static_archive/StaticArchiveIndex.h"
#include "kavo/tools/InstallerTool.h"

namespace kavo {

namespace {

constexpr const char* kChannel = "repair";
constexpr size_t kPathLimit = 1024;
constexpr size_t kConfigReadSize = 8 * 1024;

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool AllHex(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (!IsHex(text[i])) return false;
  return true;
}

}  // namespace

// The name is 32 hex digits and a 6-character suffix, 38 in all. Testing the length first keeps
// the digit loop and the memcmp inside the name.
bool IsIndexFileName(const char* name, size_t length) {
  return length == 38 && AllHex(name, 32) && std::memcmp(name + 32, ".index", 6) == 0;
}

bool IsHashFileName(const char* name, size_t length) { return length == 32 && AllHex(name, 32); }

// The whole tree is listed here, before any check runs, so the total size is known at the first
// progress call. Files that appear later are not seen by ProcessFiles.
FolderScanner::FolderScanner(const char* root, RepairListener* listener, NameFilter filter, bool deleteBroken,
                             int depth)
    : root_(root ? root : ""), listener_(listener), filter_(std::move(filter)), deleteBroken_(deleteBroken) {
  Scan(root_, depth);
}

// The depth counts this folder as a level: 1 reads only the files directly in it, 3 also reaches
// root/x/y/file. A folder that cannot be opened is logged and skipped, and the rest of the scan
// goes on.
void FolderScanner::Scan(const std::string& folder, int depth) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Couldn't open the folder - %s").AddString(folder.c_str()).Emit();
    return;
  }
  while (const dirent* e = readdir(dir)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    const size_t nameLength = std::strlen(e->d_name);
    // The 1 is the slash, so the longest path accepted is 1023 characters.
    if (folder.size() + nameLength + 1 >= kPathLimit) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "path limit exceeded - %d")
          .AddInt(static_cast<int32_t>(folder.size() + nameLength + 1))
          .Emit();
      continue;
    }
    const std::string path = folder + "/" + e->d_name;
    struct stat st {};
    // A link is never followed: the scan stays inside the storage folder.
    if (lstat(path.c_str(), &st) != 0) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to get the file state information - %s")
          .AddString(path.c_str())
          .Emit();
      continue;
    }
    // Anything that is neither a folder nor a regular file, a link included, falls through both
    // branches and is ignored.
    if (S_ISDIR(st.st_mode)) {
      if (depth > 1) Scan(path, depth - 1);
    } else if (S_ISREG(st.st_mode) && filter_(e->d_name, nameLength)) {
      files_.push_back({path, static_cast<uint64_t>(st.st_size)});
      totalSize_ += static_cast<uint64_t>(st.st_size);
    }
  }
  closedir(dir);
}

// For each file the order is check, progress, problem, delete. A listener that returns false at
// any of its calls ends the run at once; without a listener all files are processed.
void FolderScanner::ProcessFiles(const FileCheck& check) {
  uint64_t checked = 0;
  for (const File& f : files_) {
    const Error e = check(f.path.c_str());
    // Uses the size noted during the scan, for broken files too, so the count reaches exactly the
    // total at the last file.
    checked += f.size;
    if (listener_ && !listener_->OnProgress(f.path.c_str(), checked, totalSize_, static_cast<uint32_t>(files_.size())))
      return;
    if (e == E_SUCCESS) continue;
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Broken file - %s : %s")
        .AddString(f.path.c_str())
        .AddString(GetErrorName(e))
        .Emit();
    // Asked before the unlink, so a listener that answers false here also keeps the broken file on
    // disk.
    if (listener_ && !listener_->OnFileProblem(RepairListener::kFileFailedCheck, f.path.c_str())) return;
    if (deleteBroken_ && unlink(f.path.c_str()) != 0) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Couldn't delete the file - %s").AddString(f.path.c_str()).Emit();
      if (listener_ && !listener_->OnFileProblem(RepairListener::kFileNotDeleted, f.path.c_str())) return;
    }
  }
}

Error CheckHashNamedFile(const char* path, size_t readSize) {
  const char* slash = path ? std::strrchr(path, '/') : nullptr;
  if (!slash) return E_SUCCESS;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return E_FAILURE;
  // A zero read size is raised to 1, because a read of zero bytes returns 0 and would look like
  // the end of the file.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[readSize ? readSize : 1]);
  Md5State md5;
  for (;;) {
    const ssize_t n = crv::ReadRetry(fd, buffer.get(), readSize ? readSize : 1);
    if (n <= 0) break;
    md5.Update(buffer.get(), static_cast<size_t>(n));
  }
  close(fd);
  uint8_t digest[16];
  md5.Final(digest);
  const char* name = slash + 1;
  // Only the first 32 characters are compared, so a suffix after the digits does not matter. A
  // name that is too short or not hex can never match and counts as bad data.
  if (std::strlen(name) < 32 || !AllHex(name, 32)) return E_DATA_ERROR;
  Key named;
  // The 32 digits must make a key of 16 bytes, the length of the digest compared below.
  if (Key::ParseHexPrefix(named, name, 32) != 32 || named.size != 16) return E_DATA_ERROR;
  return std::memcmp(named.bytes, digest, 16) == 0 ? E_SUCCESS : E_DATA_ERROR;
}

// The key gives both the place of the file below the folder and, through the file's name, the hash
// its content must have. A key without a usable path and a file that cannot be opened both give
// false.
bool CheckConfigFile(const char* configFolder, const Key& key) {
  char relative[2 * Key::kMaxSize + 8];
  const int length = key.ToCdnPath(relative, sizeof relative);
  // A length that fills the buffer or more is refused rather than used as a cut-off path.
  if (length <= 0 || static_cast<size_t>(length) >= sizeof relative) return false;
  char path[kMaxNativePath + 1];
  if (!JoinPath(path, configFolder, relative)) return false;
  return CheckHashNamedFile(path, kConfigReadSize) == E_SUCCESS;
}

void CheckIndexFolder(const char* folder, RepairListener* listener, bool deleteBroken) {
  // Depth 1: index files are looked for directly in the folder, not below it.
  FolderScanner scan(folder, listener, IsIndexFileName, deleteBroken, 1);
  // Every block against its hash, not only the table of contents: a damaged
  // block would otherwise pass and hide the keys it holds.
  scan.ProcessFiles([](const char* path) { return StaticArchiveIndex::VerifyFile(path); });
}

void CheckHashNamedFiles(const char* folder, RepairListener* listener, bool deleteBroken) {
  // Depth 3 covers files that lie two folder levels down, as in folder/x/y/name, and any at the
  // levels between.
  FolderScanner scan(folder, listener, IsHashFileName, deleteBroken, 3);
  scan.ProcessFiles([](const char* path) { return CheckHashNamedFile(path, kConfigReadSize); });
}

// All three folders must exist. Unlike the scan this uses stat, so a link to a folder counts as
// one.
bool HasStorageFolders(const char* storagePath) {
  for (const char* sub : {"/data", "/config", "/indices"}) {
    struct stat st {};
    const std::string path = std::string(storagePath ? storagePath : "") + sub;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

namespace {

// The manifest from the CDN: download, decrypt when a key is given, decode.
bool DownloadManifest(const RepairParams& params, const InstallInfoEntry& entry, std::vector<uint8_t>& out) {
  DownloadUtil::Parameters up;
  up.defaultServers = entry.GetCdnUrls();
  DownloadUtil util(up);
  if (!util.downloader()) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Repair: failed to create downloader").Emit();
    return false;
  }
  DownloadHandler::Parameters dp;
  dp.baseUrl = qhl::URL::FromPath(entry.cdnPath.c_str());
  dp.baseUrl.AppendPath("data");
  dp.downloader = util.downloader();
  Error e = E_SUCCESS;
  IQueryHandler* handler = CreateDownloadHandler(dp, &e);
  if (!handler) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Repair: failed to create DownloadHandler with '%s': %s")
        .AddString(dp.baseUrl.ToString().c_str())
        .AddString(GetErrorName(e))
        .Emit();
    return false;
  }
  std::vector<uint8_t> encoded;
  uint64_t size = 0;
  e = ReadItemToBuffer(entry.installKey, &encoded, &size, handler);
  // Released before the result is looked at, so that no return below has to do it.
  handler->Release();
  char hex[2 * Key::kMaxSize + 1];
  if (e != E_SUCCESS) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Repair: failed to download IM '%s': %s")
        .AddString(entry.installKey.ToHex(hex))
        .AddString(GetErrorName(e))
        .Emit();
    return false;
  }
  // Cut to the bytes really read, since decryption and decoding both take their length from the
  // vector.
  encoded.resize(size);
  // Decryption needs both a folder and a name; with either one empty the bytes go to the decoder
  // as they came. It has to precede decoding, and works in place from offset 0.
  if (!params.keyFolder.empty() && !params.keyName.empty()) {
    PangolinKey key;
    e = LoadPangolinKey(params.keyName, params.keyFolder, key);
    if (e != E_SUCCESS) return false;
    // A key that loaded but is not set leaves the data unchanged and is no failure.
    if (key.IsSet() && !key.Decrypt(encoded.data(), entry.installKey, 0, encoded.size())) return false;
  }
  uint64_t decoded = 0;
  e = DecodeItemToBuffer(encoded.data(), encoded.size(), entry.installKey, &out, &decoded, nullptr);
  if (e != E_SUCCESS) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Repair: failed to decode IM '%s' %d %d: %s")
        .AddString(entry.installKey.ToHex(hex))
        .AddInt(static_cast<int32_t>(encoded.size()))
        .AddInt(static_cast<int32_t>(2 * encoded.size() + 1024))
        .AddString(GetErrorName(e))
        .Emit();
    return false;
  }
  out.resize(decoded);
  return true;
}

}  // namespace

// Returns true only when every check passed. False covers both a repair that could not run, such
// as no active entry or no manifest, and one that ran and found bad files.
bool Repair(const RepairParams& params) {
  InstallationInfo info;
  if (!info.ReadFile(params.installationTablePath)) return false;
  InstallInfoEntry* active = info.FindActiveEntry();
  if (!active) return false;
  // A copy, because the client below is given the address of the table this entry lives in, and
  // the keys and tags are still needed after it is released.
  const InstallInfoEntry entry = *active;
  // A storage marked for repair refuses every client handler until repaired.
  if (params.repairStorage) RepairLocalStorage(params.storagePath.c_str());

  std::vector<uint8_t> manifestBytes;
  bool haveManifest = false;
  ClientHandlerParams cp;
  cp.branch = entry.branch;
  cp.installationInfo = &info;
  cp.basePath = params.storagePath;
  cp.useCache = cp.useAsync = cp.noArchives = cp.skipEncodingFetch = cp.noPatching = true;
  // The client serves the local attempt only; the network is left to DownloadManifest, which runs
  // only when the caller allows it.
  cp.localOnly = true;
  cp.busyTimeout = 5000;
  Error e = E_SUCCESS;
  ClientHandler* client = ClientHandler::Initialize(cp, &e, nullptr);
  // Opening it may be what finds the damage (and marks the storage).
  if (!client && params.repairStorage && HasRepairMarker(params.storagePath.c_str(), nullptr) &&
      RepairLocalStorage(params.storagePath.c_str())) {
    // One second try, made only if the marker was found and the storage repair succeeded.
    // Otherwise the client stays null and the download is next.
    client = ClientHandler::Initialize(cp, &e, nullptr);
  }
  if (client) {
    std::unique_ptr<uint8_t[]> data;
    uint64_t length = 0;
    if (FetchItem(client, entry.installKey, data, length, QF_EKEY).error == E_SUCCESS) {
      // Copied out so that the manifest outlives both the fetched buffer and the client, which is
      // released before the walk starts.
      manifestBytes.assign(data.get(), data.get() + length);
      haveManifest = true;
    }
    client->Release();
  }
  // Local storage that cannot give the manifest is no better than none.
  if (!haveManifest && params.downloadAllowed) haveManifest = DownloadManifest(params, entry, manifestBytes);
  if (!haveManifest) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Repair: failed to read IM").Emit();
    return false;
  }
  InstallManifest manifest;
  // Zero means that the bytes were not accepted as a manifest; walking an empty one would report
  // success without having checked a file.
  if (manifest.ParseBinary(manifestBytes.data(), manifestBytes.size()) == 0) return false;
  bool result = CheckLooseFiles(manifest, entry.tags.c_str(), params.installPath.c_str(), params.check, params.report);
  // The config files are verified only after a clean walk. The chain stops at the first failure,
  // so the CDN config is not read when the build config is bad.
  if (result) {
    char config[kMaxNativePath + 1];
    result = JoinPath(config, params.storagePath.c_str(), "config") && CheckConfigFile(config, entry.buildKey) &&
             CheckConfigFile(config, entry.cdnKey);
  }
  return result;
}

// Checks content and deletes what is corrupt. The result is false even when the deletion worked,
// since the file is then absent until an install fetches it again.
bool RepairByHash(const char* installPath, const char* storagePath, const char* tablePath, const char* keyFolder,
                  const char* keyName) {
  RepairParams p;
  p.installPath = installPath ? installPath : "";
  p.storagePath = storagePath ? storagePath : "";
  p.installationTablePath = tablePath ? tablePath : "";
  p.check = CheckFileHash;
  p.report = HashCheckReport;
  p.downloadAllowed = true;
  p.repairStorage = true;
  p.keyFolder = keyFolder ? keyFolder : "";
  p.keyName = keyName ? keyName : "";
  return Repair(p);
}

// The cheaper check: it compares sizes, stops at the first bad file and deletes no loose file.
// Content that changed without changing its length passes. Download, storage repair and key
// settings keep the defaults of RepairParams.
bool CheckBySize(const char* installPath, const char* storagePath, const char* tablePath) {
  RepairParams p;
  p.installPath = installPath ? installPath : "";
  p.storagePath = storagePath ? storagePath : "";
  p.installationTablePath = tablePath ? tablePath : "";
  p.check = CheckFileSize;
  p.report = SizeCheckReport;
  return Repair(p);
}

}  // namespace kavo
