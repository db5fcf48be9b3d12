#pragma once

// Turns the files of a build into a product on a CDN tree that nginx can
// serve: build and CDN configurations, the encoding table, the install
// manifest with its tags, the download manifest, archives with their indices,
// loose objects, and, from the previous build, the patch manifest with patches
// to the files and the patch configuration with patches to the encoding
// table and the two manifests. The tables the update parses are written from
// their byte layouts, not with the readers' library.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kavo/Key.h"

namespace peers::cdn {

struct ProductFile {
  std::string path;  // relative, with "/" separators
  std::string data;
  std::vector<std::string> tags;
};

struct ProductOptions {
  std::string cdnPath = "tpr/product";
  // Tags the install manifest defines, with their type ids.
  std::vector<std::pair<std::string, uint16_t>> tagTypes = {{"Linux", 1}, {"Windows", 1}, {"Volatile", 0x4000}};
  uint32_t blockSize = 256 << 10;  // of the encoded objects
  int zlibLevel = 1;
  uint64_t archiveBytes = 16 << 20;  // an archive is closed once it holds this much
  std::set<std::string> loosePaths;  // stored as loose objects, not in archives
  bool patches = true;               // patch manifest and patches from the previous build
  bool patchArchive = false;         // patches in a patch archive (else loose)
  // A download manifest: the files' objects in the order to fetch them. No
  // reader here parses it; builds name it, and it is patched like the others.
  bool downloadManifest = true;
  // The patch manifest also names the encoding table and carries the patch
  // from the previous build's table, so a client patches the table itself.
  bool encodingPatchInManifest = false;
  // The files' blocks encrypted (Salsa20) under a keyring key: its id as the
  // block's key name, and its 16-byte value. Empty id: plain blocks.
  std::string blockKeyId, blockKey;
  // Every object on the CDN encrypted whole (Salsa20) under this 32-byte
  // key, the nonce the last 8 bytes of the object's key. Empty: none.
  std::string objectKey;
};

struct BuiltFile {
  kavo::Key cKey, eKey;
  uint64_t cSize = 0, eSize = 0;
  bool loose = false;
  kavo::Key archive;    // the archive that holds the object (empty when loose)
  uint64_t offset = 0;  // of the object in it
  kavo::Key patchKey;   // empty: no patch to this file
};

// A build's encoding table or manifest: its bytes, its object, and the
// encoding specification that turns the bytes into that object again.
struct BuiltArtifact {
  std::string data;
  kavo::Key cKey, eKey;
  uint64_t eSize = 0;
  std::string spec;
  kavo::Key patchKey;  // empty: not patched from the previous build
  uint64_t patchSize = 0;
};

struct BuiltProduct {
  kavo::Key buildKey, cdnKey;
  kavo::Key installCKey, installEKey, encodingCKey, encodingEKey, patchManifestKey;
  kavo::Key downloadCKey, downloadEKey;  // empty without a download manifest
  kavo::Key patchConfigKey;              // empty: no artefact patched from the previous build
  std::vector<kavo::Key> archives, patchArchives;
  std::map<std::string, BuiltFile> files;
  uint64_t archiveBytes = 0;  // bytes of all archives
  // "encoding", "download" and "install", as the patch configuration names them.
  std::map<std::string, BuiltArtifact> artifacts;
};

// What the patch service tells about a product: one version row per region
// naming a build, and one CDN row saying where the tree is served from.
struct PatchServiceRows {
  std::string product;  // the tables are served below /<product>/
  std::vector<std::string> regions = {"us"};
  std::string cdnName = "us";
  std::vector<std::string> hosts = {"127.0.0.1"};
  std::vector<std::string> servers;  // URLs; empty: the hosts alone
  std::string configPath = "tpr/configs";
  uint32_t buildId = 0;
  std::string versionsName;
  kavo::Key productConfig;  // empty: no product configuration
};

class ProductGenerator {
 public:
  ProductGenerator(std::string root, ProductOptions options);

  // Writes one build; the patches start from the previous call's build.
  BuiltProduct Build(const std::vector<ProductFile>& files);

  // Writes the "versions" and "cdns" tables of the product, naming `built`.
  void WritePatchService(const PatchServiceRows& rows, const BuiltProduct& built) const;

  // The file of an object in the tree: kind "config", "data" or "patch".
  std::string ObjectPath(const char* kind, const kavo::Key& key, const char* suffix = "") const;
  ProductOptions& Options() { return options_; }

  // Every regular file below the folder, tagged with `tags`.
  static std::vector<ProductFile> ReadFolder(const std::string& folder, const std::vector<std::string>& tags);

 private:
  struct Encoded {
    kavo::Key eKey;
    std::string object;
    std::string spec;  // empty for a file's object with encrypted blocks
  };
  // `file`: a file's object, whose blocks take the block key.
  Encoded Encode(const std::string& data, bool file = false) const;
  BuiltArtifact Artifact(const std::string& data, Encoded encoded) const;
  // Patches to the artefacts that changed since the previous build; returns
  // the "patch-entry" lines.
  std::string PatchArtifacts(BuiltProduct& built, std::vector<std::pair<kavo::Key, std::string>>& patches) const;
  void WriteObject(const char* kind, const kavo::Key& key, const std::string& bytes, const char* suffix = "");
  std::string InstallManifestBytes(const std::vector<ProductFile>& files, const BuiltProduct& built) const;

  struct BuildWork;
  // The steps of Build, in the order it takes them.
  void PlaceFiles(const std::vector<ProductFile>& files, BuildWork& w);
  void PatchFiles(const std::vector<ProductFile>& files, BuildWork& w) const;
  void WriteArchives(BuildWork& w);
  void WriteArchiveGroup(BuildWork& w);
  void WriteDownloadManifest(const std::vector<ProductFile>& files, BuildWork& w);
  void WriteInstallManifest(const std::vector<ProductFile>& files, BuildWork& w);
  void WriteEncodingTable(BuildWork& w);
  void WritePatchConfig(BuildWork& w);
  // `encodingPatch`: the new encoding table when the manifest carries its patch.
  void WritePatchManifest(BuildWork& w, const BuiltArtifact* encodingPatch);
  std::string WritePatches(BuildWork& w);
  void WriteBuildConfig(BuildWork& w);
  void WriteCdnConfig(BuildWork& w, const std::string& patchArchiveLines);

  std::string root_;
  ProductOptions options_;
  std::vector<ProductFile> previous_;
  std::map<std::string, kavo::Key> previousEKeys_;  // by path
  std::map<std::string, BuiltArtifact> previousArtifacts_;
};

}  // namespace peers::cdn
