/*
 * Downloads and parses the tables an update works from, and leaves them in the updater's members.
 * FetchTables does most of it and needs buildConfig_ and cdnConfig_ filled beforehand, as well as
 * oldBuildConfig_ when its argument is true. It runs the fetches as numbered jobs side by side,
 * each writing to members or slots of its own, and judges their outcomes afterwards in a fixed
 * order. The new build's archive group, encoding table and install manifest are required, while
 * failures of the old build's tables or of patch data only log a warning. An install manifest may
 * arrive beside its encoding table, but is read after it, because its entries are completed from
 * that table.
 */
#include "kavo/game/containerless/ContainerLessClientUpdateImpl.h"

#include "base/log/crv/Record.h"
#include "kavo/MemoryBufferHandler.h"
#include "kavo/game/containerless/SideBySide.h"

namespace kavo {

namespace {

constexpr const char* kChannel = "ContainerlessUpdate";
// Small objects asked for at once: enough for a product's archive indices to
// come in a few round trips, few enough threads to wait on them.
constexpr size_t kTablesAtOnce = 16;

}  // namespace

// The same key is passed to the download twice and then to the parser. Bytes that arrive but do
// not parse give E_FAILURE, so a caller can tell them from a download error, which is returned as
// it came. The asked callback is only handed on to the download.
Error ContainerLessClientUpdateImpl::FetchBuildConfig(const Key& key, BuildConfig& out,
                                                      const std::function<void()>& asked) {
  std::unique_ptr<uint8_t[]> data;
  uint64_t size = 0;
  Error e = DownloadWithRetry(key, key, nullptr, &data, &size, "config", false, clupdater::CLU_PHASE_BUILD_CONFIG,
                              nullptr, nullptr, nullptr, asked);
  if (e != E_SUCCESS) return e;
  return out.Parse(reinterpret_cast<const char*>(data.get()), size, key) ? E_SUCCESS : E_FAILURE;
}

Error ContainerLessClientUpdateImpl::FetchCdnConfig() {
  // Both buffers are declared out here because text points into one of them until Parse has run;
  // moving either into its branch would leave text dangling.
  std::vector<uint8_t> ahead;
  std::unique_ptr<uint8_t[]> data;
  uint64_t size = 0;
  const char* text = nullptr;
  // A copy fetched ahead is used if there is one. Its failure is not returned: the configuration
  // is simply asked for again, and only that second download decides the result.
  if (TakeCdnConfigAhead(ahead) == E_SUCCESS) {
    // data() of an empty vector may be null, so Parse gets an empty string with size 0 instead.
    text = ahead.empty() ? "" : reinterpret_cast<const char*>(ahead.data());
    size = ahead.size();
  } else {
    Error e = DownloadWithRetry(cdnConfigKey_, cdnConfigKey_, nullptr, &data, &size, "config", false,
                                clupdater::CLU_PHASE_CDN_CONFIG, nullptr, nullptr);
    if (e != E_SUCCESS) return e;
    text = reinterpret_cast<const char*>(data.get());
  }
  // Start from a fresh object, so that nothing parsed by an earlier run mixes with this one. If
  // Parse fails, the member is left holding the new key and whatever was parsed, not the previous
  // configuration.
  cdnConfig_ = CdnConfig();
  cdnConfig_.key = cdnConfigKey_;
  return cdnConfig_.Parse(text, size) ? E_SUCCESS : E_FAILURE;
}

// Several of these run at once, each with its own out. It is assigned only after the index has
// loaded, so a failed slot keeps the value it had.
Error ContainerLessClientUpdateImpl::FetchIndex(const Key& archive, bool patch,
                                                Corvanta::Lock::RefPtr<StaticArchiveIndex>& out) {
  std::unique_ptr<uint8_t[]> data;
  uint64_t size = 0;
  Error e = DownloadWithRetry(archive, Key(), nullptr, &data, &size, patch ? "patch" : "data", false, patch ? 8 : 7,
                              ".index", nullptr);
  if (e != E_SUCCESS) return e;
  Corvanta::Lock::RefPtr<StaticArchiveIndex> index(new StaticArchiveIndex);
  e = index->LoadFromBuffer(data, size, archive);
  if (e == E_SUCCESS) out = index;
  return e;
}

// The count comes from the configuration's key list, not from indices, so indices must hold at
// least as many elements, in the same order as the keys. FetchTables ensures this by sizing its
// vectors from the same lists.
Error ContainerLessClientUpdateImpl::MakeGroup(bool patch,
                                               std::vector<Corvanta::Lock::RefPtr<StaticArchiveIndex>>& indices,
                                               Corvanta::Lock::RefPtr<StaticArchiveIndexGroup>& out) {
  const std::vector<Key>& keys = patch ? cdnConfig_.patchArchives : cdnConfig_.archives;
  return StaticArchiveIndexGroup::Create(out, ".", patch ? cdnConfig_.patchArchiveGroup : cdnConfig_.archiveGroup,
                                         keys.data(), static_cast<uint32_t>(keys.size()), indices.data());
}

Error ContainerLessClientUpdateImpl::FetchTables(bool oldBuildFetched) {
  // Everything is asked for at once, a round trip in all instead of one per
  // object; what each step reports and how its failure counts stay as they
  // were when the steps ran one after the other, in that order.
  const bool patchGroup = oldBuildFetched && !cdnConfig_.patchArchives.empty();
  // An empty key means the build names no patch manifest: its phase is then not reported and its
  // job returns success at once.
  const bool patchManifest = !buildConfig_.patch[0].IsEmpty();
  using namespace clupdater;
  for (Phase phase : {CLU_PHASE_ARCHIVE_INDEX, CLU_PHASE_PATCH_ARCHIVE_INDEX, CLU_PHASE_ENCODING_TABLE,
                      CLU_PHASE_INSTALL_MANIFEST, CLU_PHASE_PATCH_MANIFEST}) {
    if ((phase == CLU_PHASE_PATCH_ARCHIVE_INDEX && !patchGroup) ||
        (phase == CLU_PHASE_PATCH_MANIFEST && !patchManifest))
      continue;
    // The phases are reported before any job starts, so a reporter that refuses one, or a cancel,
    // ends the run with nothing requested here.
    if (!Report(phase) || Cancelled()) return E_CANCEL;
  }
  const std::vector<Key>& archives = cdnConfig_.archives;
  // An empty list stands in when there is no patch group, so the job count and index arithmetic
  // below need no special case.
  const std::vector<Key> none;
  const std::vector<Key>& patchArchives = patchGroup ? cdnConfig_.patchArchives : none;
  // Sized in full before the jobs start: each job assigns only its own element, and the vectors
  // never reallocate under them.
  std::vector<Corvanta::Lock::RefPtr<StaticArchiveIndex>> indices(archives.size()), patchIndices(patchArchives.size());
  Error encoding = E_SUCCESS, install = E_SUCCESS, oldEncoding = E_SUCCESS, oldInstall = E_SUCCESS;
  // Job numbers: 0 to 2 are the manifests, and the indices start at 3. With 4 archives and 2 patch
  // archives, jobs 3 to 6 are archives and 7 and 8 patch archives. Job 8 becomes 5 after
  // subtracting kIndices, then 5 - 4 = 1, the second patch index.
  enum : size_t { kManifests, kOldManifests, kPatchManifest, kIndices };
  auto job = [&](size_t i) -> Error {
    switch (i) {
      case kManifests:
        // The job reports success whatever happens, since one job has two outcomes. They are kept
        // in encoding and install, so results[kManifests] must not be used to judge them.
        encoding = FetchBuildTables(buildConfig_, encodingTable_, encodingHandler_, installManifest_, install);
        return E_SUCCESS;
      case kOldManifests:
        // The old build's are only a help (patch bases, obsolete files).
        if (!oldBuildFetched) return E_SUCCESS;
        oldEncoding =
            FetchBuildTables(oldBuildConfig_, oldEncodingTable_, oldEncodingHandler_, oldInstallManifest_, oldInstall);
        return E_SUCCESS;
      case kPatchManifest:
        return patchManifest ? FetchPatchManifest() : E_SUCCESS;
      default:
        i -= kIndices;
        return i < archives.size()
                   ? FetchIndex(archives[i], false, indices[i])
                   : FetchIndex(patchArchives[i - archives.size()], true, patchIndices[i - archives.size()]);
    }
  };
  // Each index that arrives is reported from here, as when they came one by one.
  uint64_t doneIndices = 0, donePatchIndices = 0;
  // The two counters are plain integers, so calls of this function must not overlap. Manifest jobs
  // are not counted; false from the reporter is passed on to RunSideBySide.
  auto ended = [&](size_t i) {
    if (i < kIndices || !params_.reporter) return true;
    const bool patch = i - kIndices >= archives.size();
    const ContainerlessProgress p{patch ? ++donePatchIndices : ++doneIndices,
                                  patch ? patchArchives.size() : archives.size(), 0, 0, 0};
    return params_.reporter->OnProgress(patch ? CLU_PHASE_PATCH_ARCHIVE_INDEX : CLU_PHASE_ARCHIVE_INDEX, "", p);
  };
  const std::vector<Error> results = kavo_ContainerlessUpdate::RunSideBySide(
      kIndices + archives.size() + patchArchives.size(), kTablesAtOnce, job, ended);
  if (Cancelled()) return E_CANCEL;
  // The first failure among a group's indices, then the group made of them.
  auto group = [&](size_t first, size_t count, bool patch, Corvanta::Lock::RefPtr<StaticArchiveIndexGroup>& out) {
    for (size_t i = first; i < first + count; ++i)
      if (results[i] != E_SUCCESS) return results[i];
    return MakeGroup(patch, patch ? patchIndices : indices, out);
  };
  // Judged before the encoding table and install manifest: if several of them failed, the archive
  // group is the one reported.
  Error e = group(kIndices, archives.size(), false, cdnArchiveGroup_);
  if (e == E_CANCEL || Cancelled()) return E_CANCEL;
  if (e != E_SUCCESS) {
    OnError(clupdater::CLU_ARCHIVE_GROUP, "Failed to make the CDN Archives group - %s", GetErrorName(e));
    return e;
  }
  CRV_LOG(crv::log::LEVEL_INFO, "Containerless Update", "Succeeded to make the CDN Archives group").Emit();
  // Patches need the old build; without their group they come whole.
  if (patchGroup) {
    // Built in a local, so patchArchiveGroup_ changes only when the group was made.
    Corvanta::Lock::RefPtr<StaticArchiveIndexGroup> patches;
    e = group(kIndices + archives.size(), patchArchives.size(), true, patches);
    if (e == E_CANCEL) return E_CANCEL;
    if (e != E_SUCCESS) {
      CRV_LOG(crv::log::LEVEL_WARNING, "Containerless Update", "Failed to make the Patch Archives group - %s")
          .AddString(GetErrorName(e))
          .Emit();
    } else {
      CRV_LOG(crv::log::LEVEL_INFO, "Containerless Update", "Succeeded to make the Patch Archives group").Emit();
      patchArchiveGroup_ = patches;
    }
  }
  // The table is looked at first because FetchBuildTables leaves oldInstall at its initial
  // E_SUCCESS when the table fails. Neither failure stops the update.
  if (oldBuildFetched && oldEncoding != E_SUCCESS) {
    oldEncodingTable_.reset();
    CRV_LOG(crv::log::LEVEL_WARNING, kChannel, "Failed to fetch Encoding table of the previous build - %s")
        .AddString(oldBuildConfig_.encoding[1].ToHexString().c_str())
        .Emit();
  } else if (oldBuildFetched && oldInstall != E_SUCCESS) {
    CRV_LOG(crv::log::LEVEL_WARNING, kChannel, "Failed to fetch Install manifest of the previous build - %s")
        .AddString(oldBuildConfig_.install[0].ToHexString().c_str())
        .Emit();
  }
  // The same order matters here: install still says E_SUCCESS if the encoding table failed, so
  // testing it first would prove nothing.
  if (encoding == E_CANCEL || Cancelled()) return E_CANCEL;
  if (encoding != E_SUCCESS) {
    OnError(clupdater::CLU_ENCODING_TABLE, "Failed to fetch Encoding table - %s",
            buildConfig_.encoding[1].ToHexString().c_str());
    return encoding;
  }
  if (install == E_CANCEL || Cancelled()) return E_CANCEL;
  if (install != E_SUCCESS) {
    OnError(clupdater::CLU_INSTALL_MANIFEST, "Failed to fetch Install manifest - %s",
            buildConfig_.install[0].ToHexString().c_str());
    return install;
  }
  // A cancel still ends the run, but any other failure is logged and the update goes on without a
  // patch manifest.
  if (patchManifest && results[kPatchManifest] == E_CANCEL) return E_CANCEL;
  if (patchManifest && results[kPatchManifest] != E_SUCCESS)
    CRV_LOG(crv::log::LEVEL_WARNING, kChannel, "Failed to fetch Patch manifest - %s")
        .AddString(buildConfig_.patch[0].ToHexString().c_str())
        .Emit();
  return E_SUCCESS;
}

Error ContainerLessClientUpdateImpl::FetchEncodingTable(const BuildConfig& config, std::unique_ptr<EncodingTable>& out,
                                                        Corvanta::Lock::RefPtr<IQueryHandler>& handler) {
  std::unique_ptr<uint8_t[]> data;
  uint64_t size = config.encodingSize[0];
  Error e =
      DownloadInPieces(config.encoding[1], config.encodingSize[1], clupdater::CLU_PHASE_ENCODING_TABLE, data, &size);
  // Only E_NOT_AVAILABLE leads to fetching the table as one object; other errors are returned. The
  // size is set again first, since the attempt in pieces was given a pointer to it.
  if (e == E_NOT_AVAILABLE) {
    size = config.encodingSize[0];
    e = DownloadWithRetry(config.encoding[1], Key(), nullptr, &data, &size, "data", true,
                          clupdater::CLU_PHASE_ENCODING_TABLE, nullptr, nullptr);
  }
  if (e != E_SUCCESS) return e;
  // The handler takes over the buffer. Create receives only a raw pointer to the handler, so it is
  // returned to the caller to be kept alongside the table.
  handler = Corvanta::Lock::RefPtr<IQueryHandler>(new MemoryBufferHandler(std::move(data), size));
  return EncodingTable::Create(out, handler.Get(), config.encoding[0], config.encoding[1], 0, size, 0);
}

namespace {

// The install manifest's encoded key and size as the table gives them.
Error TableInstallKey(const BuildConfig& config, EncodingTable& table, Key& eKey, uint64_t& eSize) {
  uint32_t count = 0;
  Error e = table.GetEKeys(config.install[0], nullptr, &eKey, 1, &count);
  // A lookup can succeed with no keys. That becomes E_NOT_FOUND, so the size is not looked up for
  // a key that was never filled in.
  if (e == E_SUCCESS && count == 0) e = E_NOT_FOUND;
  if (e == E_SUCCESS) e = table.GetESize(eKey, &eSize);
  return e;
}

}  // namespace

Error ContainerLessClientUpdateImpl::DownloadInstallManifest(const BuildConfig& config, const Key& eKey, uint64_t eSize,
                                                             std::unique_ptr<uint8_t[]>& data, uint64_t& size) {
  // An estimate from the encoded size, as the decoded size is not known here: an eSize of 10000
  // gives 85536. Whatever the caller had in size is discarded.
  size = 2 * eSize + 65536;
  return DownloadWithRetry(eKey, config.install[0], nullptr, &data, &size, "data", true,
                           clupdater::CLU_PHASE_INSTALL_MANIFEST, nullptr, nullptr);
}

// The route through the table: key and size come from its entry for the manifest's content key, so
// the table must be loaded first. FetchBuildTables falls back on this when the configuration's key
// is absent or differs from the table's.
Error ContainerLessClientUpdateImpl::FetchInstallManifest(const BuildConfig& config, EncodingTable& table,
                                                          std::unique_ptr<InstallManifest>& out) {
  Key eKey;
  uint64_t eSize = 0;
  Error e = TableInstallKey(config, table, eKey, eSize);
  if (e != E_SUCCESS) return e;
  std::unique_ptr<uint8_t[]> data;
  uint64_t size = 0;
  e = DownloadInstallManifest(config, eKey, eSize, data, size);
  if (e != E_SUCCESS) return e;
  return ReadInstallManifest(data, size, table, out);
}

Error ContainerLessClientUpdateImpl::FetchBuildTables(const BuildConfig& config, std::unique_ptr<EncodingTable>& table,
                                                      Corvanta::Lock::RefPtr<IQueryHandler>& handler,
                                                      std::unique_ptr<InstallManifest>& manifest, Error& install) {
  // The manifest's bytes are checked against its content key however its
  // encoded key was learnt: the configuration's spares a round trip.
  const bool beside = !config.install[1].IsEmpty() && config.installSize[1] > 0;
  std::unique_ptr<uint8_t[]> data;
  uint64_t size = 0;
  Error early = E_NOT_FOUND;
  const std::vector<Error> results = kavo_ContainerlessUpdate::RunSideBySide(beside ? 2 : 1, 2, [&](size_t i) {
    if (i == 0) return FetchEncodingTable(config, table, handler);
    early = DownloadInstallManifest(config, config.install[1], config.installSize[1], data, size);
    return early;
  });
  // Must come before any use of *table. The function's result speaks for the table alone, and
  // install is left untouched on this path.
  if (results[0] != E_SUCCESS) return results[0];
  Key listed;
  uint64_t listedSize = 0;
  // If the early download failed, the table decides what follows. Should it list the same key,
  // early's error stands; should it list another, the manifest is fetched by that one. Bytes that
  // arrived but do not parse are not asked for again.
  if (early == E_CANCEL || Cancelled())
    install = E_CANCEL;
  else if (early == E_SUCCESS)
    install = ReadInstallManifest(data, size, *table, manifest);
  else if (beside && TableInstallKey(config, *table, listed, listedSize) == E_SUCCESS && listed == config.install[1])
    install = early;  // the table names the object that just failed: asking again changes nothing
  else
    install = FetchInstallManifest(config, *table, manifest);
  return E_SUCCESS;
}

Error ContainerLessClientUpdateImpl::ReadInstallManifest(std::unique_ptr<uint8_t[]>& data, uint64_t size,
                                                         EncodingTable& table, std::unique_ptr<InstallManifest>& out) {
  out = std::make_unique<InstallManifest>();
  // Zero means the bytes did not parse. The manifest is dropped, so callers find a null pointer
  // and not a half-filled object.
  if (out->ParseBinary(data.get(), size) == 0) {
    out.reset();
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Failed to validate Install manifest").Emit();
    return E_FAILURE;
  }
  // Entries are completed in place. One the table does not know keeps the encoded key and size it
  // was parsed with and costs only a warning, so success does not mean that every entry was
  // resolved.
  for (kavo::InstallEntry& entry : out->Entries()) {
    Key k;
    uint32_t n = 0;
    uint64_t s = 0;
    if (table.GetEKeys(entry.contentKey, nullptr, &k, 1, &n) == E_SUCCESS && n > 0 &&
        table.GetESize(k, &s) == E_SUCCESS) {
      entry.encodedKey = k;
      entry.encodedSize = s;
    } else {
      CRV_LOG(crv::log::LEVEL_WARNING, kChannel, "Failed to get eKey[%s] or eSize[%d] of %s")
          .AddString(k.ToHexString().c_str())
          .AddUInt64(s)
          .AddString(entry.contentKey.ToHexString().c_str())
          .Emit();
    }
  }
  return E_SUCCESS;
}

// Runs as one of FetchTables' jobs and writes only the patch manifest members. The downloaded
// buffer moves into the handler, leaving patchManifestData_ empty. If Load returns null, the
// handler has already been replaced but patchManifest_ keeps its earlier value.
Error ContainerLessClientUpdateImpl::FetchPatchManifest() {
  uint64_t size = 0;
  Error e = DownloadWithRetry(buildConfig_.patch[0], Key(), nullptr, &patchManifestData_, &size, "patch", false,
                              clupdater::CLU_PHASE_PATCH_MANIFEST, nullptr, nullptr);
  if (e != E_SUCCESS) return e;
  patchManifestHandler_ =
      Corvanta::Lock::RefPtr<IQueryHandler>(new MemoryBufferHandler(std::move(patchManifestData_), size));
  ClientPatchManifest* m = ClientPatchManifest::Load(patchManifestHandler_.Get(), buildConfig_.patch[0]);
  if (!m) return E_DATA_ERROR;
  patchManifest_ = Corvanta::Lock::RefPtr<ClientPatchManifest>(m);
  return E_SUCCESS;
}

}  // namespace kavo
