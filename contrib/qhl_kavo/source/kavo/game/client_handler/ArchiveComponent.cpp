/*
 * Brings the archive indices named by a CDN configuration into a local directory and builds the
 * data and patch read handlers over them. Initialize tries the local files first, downloads
 * through the download component's index handlers if they do not serve, and then opens them again.
 * Downloads end in FetchIndex, which verifies the bytes, writes them to a temporary file and
 * renames it into place. A group that cannot be made fails the initialization, while a single file
 * index may stay unset. Members already set are left alone, so a later call only fills in what is
 * still absent.
 */
#include "kavo/client_handler/ArchiveComponent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log/crv/FileIo.h"
#include "base/log/crv/Record.h"
#include "kavo/client_handler/HandlerFactory.h"
#include "kavo/static_archive/StaticArchiveGroupHandler.h"

namespace kavo {
namespace {

constexpr const char* kChannel = "ArchiveComponent";
constexpr const char* kFactoryChannel = "HandlerFactory";

// Keeps temporary names distinct between threads of this process; the process id in the name does
// the same between processes.
std::atomic<uint32_t> gTemporaryCounter{0};

// Holds a key's hex text, two characters per byte, for use within one expression. A temporary Hex
// lives until the end of the full expression, so its text is still valid when a log chain reaches
// Emit.
struct Hex {
  explicit Hex(const Key& key) { key.ToHex(text); }
  char text[2 * Key::kMaxSize + 2];
};

// The directory without its trailing separators (one character at least).
std::string TrimmedDirectory(const std::string& dir) {
  // "/cache//" becomes "/cache", "/" stays as it is because one character is kept, and an empty
  // string stays empty.
  size_t end = dir.size();
  while (end > 1 && (dir[end - 1] == '/' || dir[end - 1] == '\\')) --end;
  return dir.substr(0, end);
}

// True only says that stat succeeded: the contents are not looked at, and a path that cannot be
// reached counts as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A local copy that is missing or does not verify is fetched again.
bool NeedsFetch(Error e) { return e == E_NOT_FOUND || e == E_DATA_ERROR || e == E_NOT_AVAILABLE; }

// Bundles what differs between the data and patch groups. It holds references into the CDN
// configuration, so it must not outlive it; Initialize passes it as a temporary for one call.
struct GroupKeys {
  const std::vector<Key>& archives;
  const Key& group;
  const Key& fileIndex;
  const char* failure;
};

// Opens the group from local files and, if they are absent or bad, fetches indices and tries once
// more. The second result is final, so a group that still cannot be made does not loop.
Error MakeGroup(ArchiveComponent& c, const DownloadComponent& download, ArchiveComponentReporter* reporter,
                const GroupKeys& keys, bool patch, Corvanta::Lock::RefPtr<StaticArchiveIndexGroup>& group) {
  const uint32_t count = static_cast<uint32_t>(keys.archives.size());
  Error e = StaticArchiveIndexGroup::Create(group, c.indexDirectory.c_str(), keys.group, keys.archives.data(), count,
                                            nullptr);
  if (e == E_DATA_ERROR || e == E_NOT_FOUND) {
    // Passing the file index key along downloads that index in the same run, so OpenFileIndex can
    // later find it on disk. The last argument leaves index files that already exist in place.
    e = ArchiveComponent::FetchIndices(c, download, reporter, keys.archives.data(), count, keys.fileIndex, patch,
                                       false);
    if (e != E_SUCCESS) return e;
    e = StaticArchiveIndexGroup::Create(group, c.indexDirectory.c_str(), keys.group, keys.archives.data(), count,
                                        nullptr);
  }
  if (e != E_SUCCESS) CRV_LOG(crv::log::LEVEL_ERROR, kChannel, keys.failure).AddString(Hex(keys.group).text).Emit();
  return e;
}

// Sets out only on success. On failure it stays null, which Initialize accepts and tries again on
// its next call.
void OpenFileIndex(ArchiveComponent& c, const DownloadComponent& download, ArchiveComponentReporter* reporter,
                   const Key& key, bool patch, Corvanta::Lock::RefPtr<StaticArchiveIndex>& out, const char* failure) {
  Corvanta::Lock::RefPtr<StaticArchiveIndex> index(new StaticArchiveIndex);
  Error e = index->OpenFile(c.indexDirectory.c_str(), key);
  if (NeedsFetch(e)) {
    // Forced, because the local file may exist and have failed to open as valid; an unforced fetch
    // would see it and return without downloading. This is a single file, hence step 1 of 1.
    e = ArchiveComponent::FetchIndex(c, download, reporter, key, 1, 1, patch, true);
    if (e == E_SUCCESS) e = index->OpenFile(c.indexDirectory.c_str(), key);
  }
  if (e == E_SUCCESS) {
    out = index;
    return;
  }
  // File indices are optional: the component works without them.
  CRV_LOG(crv::log::LEVEL_WARNING, kChannel, failure).AddString(Hex(key).text).Emit();
}

// Without archives there is nothing to look up, so the inner handler is passed on unchanged and no
// layer is added. Otherwise the new handler works on the group and the inner handler together, and
// out is set only if it could be created.
Error MakeArchiveHandler(StaticArchiveIndexGroup* group, const Corvanta::Lock::RefPtr<IQueryHandler>& inner,
                         bool hasArchives, Corvanta::Lock::RefPtr<IQueryHandler>& out) {
  if (!hasArchives) {
    out = inner;
    return E_SUCCESS;
  }
  Error e = E_SUCCESS;
  StaticArchiveGroupHandler* handler = StaticArchiveGroupHandler::Create({group, inner.Get()}, &e);
  if (!handler) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to create static archive group handler for group index '%s'")
        .AddString(group ? Hex(group->GroupKey()).text : "")
        .Emit();
    return E_FAILURE;
  }
  out = Corvanta::Lock::RefPtr<IQueryHandler>::Adopt(handler);
  return E_SUCCESS;
}

}  // namespace

// Lets go in the exact reverse of the order in which Initialize fills the members, so the handlers
// go before the groups they were built on. The explicit resets keep this order whatever the order
// of the declarations.
ArchiveComponent::~ArchiveComponent() {
  patchArchiveHandler.Reset();
  dataArchiveHandler.Reset();
  patchFileIndex.Reset();
  fileIndex.Reset();
  patchGroup.Reset();
  dataGroup.Reset();
}

Error ArchiveComponent::Initialize(ArchiveComponent& c, const DownloadComponent* download, const CdnConfig* config,
                                   const char* indexDirectory, ArchiveComponentReporter* reporter) {
  // The order of the tests matters: each pointer is checked before a later test or the code below
  // dereferences it. The directory argument is needed only while the component has none of its
  // own.
  const char* missing = !download                                               ? "missing download component"
                        : !download->dataHandler || !download->dataIndexHandler ? "download component not initialized"
                        : !config                                               ? "missing CDN configuration"
                        : c.indexDirectory.empty() && (!indexDirectory || !*indexDirectory) ? "missing index directory"
                                                                                            : nullptr;
  if (missing) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, missing).Emit();
    return E_INVALID_ARGUMENT;
  }
  // A directory kept from an earlier call wins over the argument, so a repeated call goes on using
  // the same files.
  if (c.indexDirectory.empty()) c.indexDirectory = indexDirectory;
  // An existing directory is fine. Only the last path element is created, so the parent has to
  // exist.
  if (::mkdir(c.indexDirectory.c_str(), 0777) != 0 && errno != EEXIST) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to create index directory '%s': %s")
        .AddString(c.indexDirectory.c_str())
        .AddString(std::strerror(errno))
        .Emit();
    return E_IO_ERROR;
  }

  const bool hasArchives = !config->archives.empty();
  const bool hasPatchArchives = !config->patchArchives.empty();
  // On an early return the members set so far stay set, so another call picks up at the step that
  // failed.
  if (!c.dataGroup && hasArchives) {
    Error e = MakeGroup(c, *download, reporter,
                        {config->archives, config->archiveGroup, config->fileIndex,
                         "failed to create data group index '%s', falling back to index groups"},
                        false, c.dataGroup);
    if (e != E_SUCCESS) return e;
  }
  if (!c.patchGroup && hasPatchArchives) {
    Error e = MakeGroup(c, *download, reporter,
                        {config->patchArchives, config->patchArchiveGroup, config->patchFileIndex,
                         "failed to create patch group index '%s', falling back to index groups"},
                        true, c.patchGroup);
    if (e != E_SUCCESS) return e;
  }
  if (!c.fileIndex && !config->fileIndex.IsEmpty())
    OpenFileIndex(c, *download, reporter, config->fileIndex, false, c.fileIndex, "failed to create file index '%s'");
  if (!c.patchFileIndex && !config->patchFileIndex.IsEmpty())
    OpenFileIndex(c, *download, reporter, config->patchFileIndex, true, c.patchFileIndex,
                  "failed to create patch file index '%s'");

  if (!c.dataArchiveHandler) {
    Error e = MakeArchiveHandler(c.dataGroup.Get(), download->dataHandler, hasArchives, c.dataArchiveHandler);
    if (e != E_SUCCESS) return e;
  }
  // The patch side is optional: without both patch handlers, patchArchiveHandler stays null and
  // the call still succeeds.
  if (!c.patchArchiveHandler && download->patchHandler && download->patchIndexHandler) {
    Error e = MakeArchiveHandler(c.patchGroup.Get(), download->patchHandler, hasPatchArchives, c.patchArchiveHandler);
    if (e != E_SUCCESS) return e;
  }
  return E_SUCCESS;
}

// Fetches the given indices one by one, then the file index if its key is set. The first failure
// ends the run, but files already renamed into place remain, and a later unforced run skips them.
Error ArchiveComponent::FetchIndices(ArchiveComponent& c, const DownloadComponent& download,
                                     ArchiveComponentReporter* reporter, const Key* keys, uint32_t count,
                                     const Key& fileIndexKey, bool patch, bool force) {
  const char* area = patch ? "patch" : "data";
  CRV_LOG(crv::log::LEVEL_INFO, kChannel, "fetching CDN %s index files").AddString(area).Emit();
  CRV_LOG(crv::log::LEVEL_DEBUG, kChannel, "Initialization step of ArchiveComponent(patch: %d) - %d/%d")
      .AddInt(patch)
      .AddUInt(0)
      .AddUInt(count)
      .Emit();
  if (reporter) reporter->OnStep(patch, 0, count);
  // The file index counts as one more step: three archives and a file index are reported as 1/4 to
  // 3/4, then 4/4.
  const uint64_t total = count + (fileIndexKey.IsEmpty() ? 0 : 1);
  for (uint32_t i = 0; i < count; ++i) {
    Error e = FetchIndex(c, download, reporter, keys[i], i + 1, total, patch, force);
    if (e != E_SUCCESS) return e;
  }
  if (!fileIndexKey.IsEmpty()) {
    Error e = FetchIndex(c, download, reporter, fileIndexKey, total, total, patch, force);
    if (e != E_SUCCESS) return e;
  }
  CRV_LOG(crv::log::LEVEL_INFO, kChannel, "fetching CDN %s index files... Done").AddString(area).Emit();
  return E_SUCCESS;
}

Error ArchiveComponent::FetchIndex(ArchiveComponent& c, const DownloadComponent& download,
                                   ArchiveComponentReporter* reporter, const Key& key, uint64_t step, uint64_t count,
                                   bool patch, bool force) {
  CRV_LOG(crv::log::LEVEL_DEBUG, kChannel, "Initialization step of ArchiveComponent(patch: %d) - %d/%d")
      .AddInt(patch)
      .AddUInt64(step)
      .AddUInt64(count)
      .Emit();
  // Reported before the work starts, so a step also shows up when its file is already there or its
  // download fails.
  if (reporter) reporter->OnStep(patch, step, count);
  const Hex hex(key);
  const std::string dir = TrimmedDirectory(c.indexDirectory);
  const std::string path = dir + "/" + hex.text + ".index";
  // An unforced call takes an existing file as done without verifying it; finding damage is left
  // to whoever opens the index.
  if (!force && Exists(path)) return E_SUCCESS;

  IQueryHandler* handler = patch ? download.patchIndexHandler.Get() : download.dataIndexHandler.Get();
  std::unique_ptr<uint8_t[]> data;
  uint64_t length = 0;
  // The callback checks the downloaded bytes against the key, so nothing that fails verification
  // gets as far as the disk.
  Error e = FetchFileByKey(
      patch ? "patch archive index file" : "data archive index file", key, data, length, handler,
      [](const Key& k, const uint8_t* bytes, uint64_t size) {
        return StaticArchiveIndex::VerifyBuffer(bytes, size, k) == E_SUCCESS;
      },
      0);
  if (e != E_SUCCESS) {
    CRV_LOG(crv::log::LEVEL_ERROR, kFactoryChannel, "failed to fetch CDN index '%s'").AddString(hex.text).Emit();
    return e;
  }
  char name[64];
  // For process 4321 the first name is "index.4321.1". It lacks the .index ending, so a leftover
  // cannot be taken for a finished index.
  int n = std::snprintf(name, sizeof name, "index.%d.%u", static_cast<int>(::getpid()), ++gTemporaryCounter);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof name) {
    // Not stored means not done: the caller must not count on the file.
    CRV_LOG(crv::log::LEVEL_ERROR, kFactoryChannel, "failed to create the backgroundname for local CDN index '%s': %s")
        .AddString(hex.text)
        .AddString(std::strerror(errno))
        .Emit();
    return E_FAILURE;
  }
  // In the same directory as the target, since rename cannot move a file across file systems and
  // replaces the target in one step only within one. Readers therefore never see a half-written
  // index under the final name.
  const std::string temporary = dir + "/" + name;
  // O_TRUNC empties a leftover of the same name, which can exist if an earlier process had this id
  // and ended before its rename.
  int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    CRV_LOG(crv::log::LEVEL_ERROR, kFactoryChannel, "failed to open local CDN index '%s': %s")
        .AddString(hex.text)
        .AddString(std::strerror(errno))
        .Emit();
    return E_FAILURE;
  }
  size_t done = 0;
  // A write may take fewer bytes than asked, so the loop goes on from where the last one ended.
  // Zero or an error other than EINTR stops it, and the length check below then reports the
  // failure.
  while (done < length) {
    ssize_t w = crv::WriteRetry(fd, data.get() + done, static_cast<size_t>(length - done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  // A failing close counts too, because some file systems report a write error only then. The
  // close runs only if every byte was written.
  if (done != length || ::close(fd) != 0) {
    CRV_LOG(crv::log::LEVEL_ERROR, kFactoryChannel, "failed to write local CDN index '%s': %s")
        .AddString(hex.text)
        .AddString(std::strerror(errno))
        .Emit();
    // If all bytes were written, the condition above has already called close, and a second call
    // could hit a descriptor that another thread has since been given.
    if (done != length) ::close(fd);
    ::unlink(temporary.c_str());
    return E_FAILURE;
  }
  // The verified copy replaces whatever is there, so that a forced fetch
  // mends a local file that fails verification; a file another process put
  // there meanwhile holds the same bytes.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    CRV_LOG(crv::log::LEVEL_ERROR, kFactoryChannel, "failed to rename local CDN index '%s': %s")
        .AddString(hex.text)
        .AddString(std::strerror(errno))
        .Emit();
    ::unlink(temporary.c_str());
    return E_FAILURE;
  }
  return E_SUCCESS;
}

}  // namespace kavo
