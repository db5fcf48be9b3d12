/*
 * Downloads the configs, archive indices, encoding table and manifests of an update and parses
 * each into an object for later steps. Every fetch goes through DownloadWithRetry and passes its
 * error on unchanged. FetchCdnConfig must succeed before MakeGroup, which takes its key lists from
 * cdnConfig_, and buildConfig_ must be filled before FetchPatchManifest. FetchInstallManifest
 * needs the table built by FetchEncodingTable to turn content keys into encoded keys.
 */
#include "game/containerless/ContainerLessClientUpdateImpl.h"

#include "base/log/crv/Record.h"
#include "kavo/MemoryBufferHandler.h"

namespace kavo {

namespace {

constexpr const char* kChannel = "ContainerlessUpdate";

}  // namespace

Error ContainerLessClientUpdateImpl::FetchBuildConfig(const Key& key, BuildConfig& out) {
  std::unique_ptr<uint8_t[]> data;
  uint64_t size = 0;
  Error e = DownloadWithRetry(key, key, nullptr, &data, &size, "config", false, clupdater::CLU_PHASE_BUILD_CONFIG,
                              nullptr, nullptr);
  if (e != E_SUCCESS) return e;
  return out.Parse(reinterpret_cast<const char*>(data.get()), size, key) ? E_SUCCESS : E_FAILURE;
}

Error ContainerLessClientUpdateImpl::FetchCdnConfig() {
  std::unique_ptr<uint8_t[]> data;
  uint64_t size = 0;
  Error e = DownloadWithRetry(cdnConfigKey_, cdnConfigKey_, nullptr, &data, &size, "config", false,
                              clupdater::CLU_PHASE_CDN_CONFIG, nullptr, nullptr);
  if (e != E_SUCCESS) return e;
  // Starting from an empty config keeps entries of an earlier fetch from mixing with the new ones.
  // A failed download leaves the old config in place, but a failed parse has already discarded it.
  cdnConfig_ = CdnConfig();
  cdnConfig_.key = cdnConfigKey_;
  return cdnConfig_.Parse(reinterpret_cast<const char*>(data.get()), size) ? E_SUCCESS : E_FAILURE;
}

// Indices are collected in key order because Create gets both as parallel arrays with one count. A
// single failed index abandons the whole group.
Error ContainerLessClientUpdateImpl::MakeGroup(bool patch, Corvanta::Lock::RefPtr<StaticArchiveIndexGroup>& out) {
  const std::vector<Key>& keys = patch ? cdnConfig_.patchArchives : cdnConfig_.archives;
  std::vector<Corvanta::Lock::RefPtr<StaticArchiveIndex>> indices;
  const uint32_t phase = patch ? clupdater::CLU_PHASE_PATCH_ARCHIVE_INDEX : clupdater::CLU_PHASE_ARCHIVE_INDEX;
  for (size_t i = 0; i < keys.size(); ++i) {
    // Progress goes out before each download, so three keys report 1 of 3, 2 of 3, then 3 of 3. A
    // false return from the reporter cancels.
    if (params_.reporter && !params_.reporter->OnProgress(phase, "", {i + 1, keys.size(), 0, 0, 0})) return E_CANCEL;
    std::unique_ptr<uint8_t[]> data;
    uint64_t size = 0;
    Error e = DownloadWithRetry(keys[i], Key(), nullptr, &data, &size, patch ? "patch" : "data", false, phase, ".index",
                                nullptr);
    if (e != E_SUCCESS) return e;
    Corvanta::Lock::RefPtr<StaticArchiveIndex> index(new StaticArchiveIndex);
    e = index->LoadFromBuffer(data, size, keys[i]);
    if (e != E_SUCCESS) return e;
    indices.push_back(index);
  }
  return StaticArchiveIndexGroup::Create(out, ".", patch ? cdnConfig_.patchArchiveGroup : cdnConfig_.archiveGroup,
                                         keys.data(), static_cast<uint32_t>(keys.size()), indices.data());
}

Error ContainerLessClientUpdateImpl::FetchEncodingTable(const BuildConfig& config, std::unique_ptr<EncodingTable>& out,
                                                        Corvanta::Lock::RefPtr<IQueryHandler>& handler) {
  std::unique_ptr<uint8_t[]> data;
  // Preset from the build config; whatever size holds after the download is what the handler and
  // the table are given.
  uint64_t size = config.encodingSize[0];
  Error e = DownloadWithRetry(config.encoding[1], Key(), nullptr, &data, &size, "data", true,
                              clupdater::CLU_PHASE_ENCODING_TABLE, nullptr, nullptr);
  if (e != E_SUCCESS) return e;
  handler = Corvanta::Lock::RefPtr<IQueryHandler>(new MemoryBufferHandler(std::move(data), size));
  return EncodingTable::Create(out, handler.Get(), config.encoding[0], config.encoding[1], 0, size, 0);
}

Error ContainerLessClientUpdateImpl::FetchInstallManifest(const BuildConfig& config, EncodingTable& table,
                                                          std::unique_ptr<InstallManifest>& out) {
  Key eKey;
  uint32_t count = 0;
  uint64_t eSize = 0;
  Error e = table.GetEKeys(config.install[0], nullptr, &eKey, 1, &count);
  // A lookup can succeed with zero keys, and eKey would then be used without having been found.
  if (e == E_SUCCESS && count == 0) e = E_NOT_FOUND;
  if (e == E_SUCCESS) e = table.GetESize(eKey, &eSize);
  if (e != E_SUCCESS) return e;
  std::unique_ptr<uint8_t[]> data;
  // An eSize of 10000 presets 85536 here.
  uint64_t size = 2 * eSize + 65536;
  e = DownloadWithRetry(eKey, config.install[0], nullptr, &data, &size, "data", true,
                        clupdater::CLU_PHASE_INSTALL_MANIFEST, nullptr, nullptr);
  if (e != E_SUCCESS) return e;
  out = std::make_unique<InstallManifest>();
  if (out->ParseBinary(data.get(), size) == 0) {
    // Zero from ParseBinary means failure, and the reset keeps the caller from seeing a
    // half-parsed manifest.
    out.reset();
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Failed to validate Install manifest").Emit();
    return E_FAILURE;
  }
  for (kavo::InstallEntry& entry : out->Entries()) {
    Key k;
    uint32_t n = 0;
    uint64_t s = 0;
    // An entry the table cannot map costs only a warning: its encodedKey and encodedSize stay as
    // they were and the fetch still succeeds.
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

Error ContainerLessClientUpdateImpl::FetchPatchManifest() {
  uint64_t size = 0;
  Error e = DownloadWithRetry(buildConfig_.patch[0], Key(), nullptr, &patchManifestData_, &size, "patch", false,
                              clupdater::CLU_PHASE_PATCH_MANIFEST, nullptr, nullptr);
  if (e != E_SUCCESS) return e;
  // The buffer moves into the handler, so patchManifestData_ is empty from here on.
  patchManifestHandler_ =
      Corvanta::Lock::RefPtr<IQueryHandler>(new MemoryBufferHandler(std::move(patchManifestData_), size));
  ClientPatchManifest* m = ClientPatchManifest::Load(patchManifestHandler_.Get(), buildConfig_.patch[0]);
  // On this failure patchManifest_ keeps its former value although patchManifestHandler_ has
  // already been replaced.
  if (!m) return E_DATA_ERROR;
  patchManifest_ = Corvanta::Lock::RefPtr<ClientPatchManifest>(m);
  return E_SUCCESS;
}

}  // namespace kavo
