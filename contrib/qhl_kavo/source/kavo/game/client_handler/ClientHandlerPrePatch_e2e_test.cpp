// The pre-patch step over two generated builds served by nginx: a storage
// that holds build 1's encoding table and manifests starts build 2 by fetching
// only the small patches the patch configuration names, and builds the new
// artefacts from them; damaged or wrong patches leave the artefacts to the
// normal path; a cancel during the step ends the start.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "kavo/MD5Util.h"
#include "kavo/client_handler/ClientHandler.h"
#include "kavo/info/InstallationInfo.h"
#include "kavo/manifest/InstallManifest.h"
#include "kavo/testsupport/FileBytes.h"
#include "kavo/testsupport/HandlerRef.h"
#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/QueryRead.h"
#include "kavo/testsupport/ServedFolder.h"
#include "kavo/testsupport/TempDir.h"
#include "kavo/testsupport/TwoBuilds.h"
#include "peers/cdn/NginxServer.h"
#include "peers/cdn/product/ProductGenerator.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;
using peers::cdn::BuiltArtifact;
using peers::cdn::BuiltProduct;

// Starts ClientHandler over generated builds and judges the pre-patch step by two witnesses: the
// URLs in nginx's access log and the bytes a local-only read finds in storage. SetUp generates
// both builds under root_; Seed fills a storage folder by starting build 1 over it, then lets that
// handler and server go. A test that needs bases seeds first, then starts build 2 over the same
// folder with a new server, whose log holds only that start's requests. Broken patches and
// configurations are made in a copy of the tree, so root_ stays the reference for the right bytes.
const char* const kArtifacts[] = {"encoding", "download", "install"};
// Paired with kArtifacts by index and equal to the bits PrePatch tests the mask against: mask 5
// would take the encoding table and the install manifest. Reorder both arrays together, and keep
// the encoding table at index 0, which StartPatched treats apart.
constexpr uint32_t kBits[] = {1, 2, 4};

// Configuration files in the tree are named by the MD5 of their text, so a file edited by a test
// needs its key computed anew.
Key Md5Key(const std::string& text) {
  Key key;
  ComputeMD5Key(key, text.data(), text.size());
  return key;
}

struct Progress : ClientHandlerReporter {
  std::function<void(InitializationState)> onStep;
  void OnProgress(InitializationState state, uint64_t, uint64_t, uint64_t) override {
    // Calling an empty std::function throws, so a reporter without a callback must stay silent.
    if (onStep) onStep(state);
  }
};

class PrePatchE2E : public testing::Test {
 protected:
  void SetUp() override {
    // Options() is virtual and is called here, not in a constructor, where a derived fixture's
    // override would not yet take effect.
    gen_ = std::make_unique<peers::cdn::ProductGenerator>(root_.path(), Options());
    files1_ = test::Build1Files();
    build1_ = gen_->Build(files1_);
    files2_ = test::Build2Files();
    build2_ = gen_->Build(files2_);
    // The request counts below are made from these keys. A fatal failure in SetUp keeps the test
    // body from running on a build without patches.
    for (const char* name : kArtifacts) ASSERT_FALSE(build2_.artifacts.at(name).patchKey.IsEmpty()) << name;
    ASSERT_FALSE(build2_.patchConfigKey.IsEmpty());
  }

  virtual peers::cdn::ProductOptions Options() const { return {}; }

  ClientHandlerParams Params(const Key& buildKey, const Key& cdnKey, const peers::NginxServer& server,
                             const std::string& base) {
    info_ =
        MakeInstallationInfo(buildKey, cdnKey, "tpr/product", {server.BaseUrl() + "/"}, "1.0", "Linux", "", Key(), "");
    ClientHandlerParams p;
    // The parameters point into the fixture: the next call of Params rewrites info_ under any
    // earlier ones, so a test ends one start before it prepares another.
    p.installationInfo = &info_;
    p.basePath = base;
    return p;
  }

  // A storage that holds build 1's encoding table and both manifests, and
  // with `files` its files too.
  void Seed(const std::string& base, bool files = false) {
    auto server = test::Serve(root_.path());
    ASSERT_TRUE(server);
    ClientHandlerParams p = Params(build1_.buildKey, build1_.cdnKey, *server, base);
    // All three are fetched ahead, because a start leaves a manifest nobody asks for out of
    // storage, and the patches need all three as bases.
    p.preDownloadMask = 1 | 2 | 4;
    Error e = E_FAILURE;
    test::HandlerRef c{ClientHandler::Initialize(p, &e, nullptr)};
    ASSERT_EQ(e, E_SUCCESS);
    for (const char* name : kArtifacts) {
      const BuiltArtifact& a = build1_.artifacts.at(name);
      // A missing base makes the pre-patch step skip its artefact without an error, so a bad seed
      // is caught here, not as a puzzling count later. A failed ASSERT leaves only Seed; the
      // calling test goes on.
      ASSERT_EQ(Stored(c.h, a.eKey, a.eSize), ObjectOnCdn(a.eKey)) << name;
    }
    if (!files) return;
    for (const peers::cdn::ProductFile& f : files1_) {
      const peers::cdn::BuiltFile& b = build1_.files.at(f.path);
      // Reading is what stores a file: what comes over the network is kept under its E-key and can
      // serve as a patch base.
      ASSERT_EQ(test::Read(c.h, b.cKey, b.cSize), f.data) << f.path;
    }
  }

  // Cutting the root's path off leaves the path as requested: with the root at /tmp/x,
  // /tmp/x/tpr/product/patch/... becomes /tpr/product/patch/...
  std::string Url(const char* kind, const Key& key) const {
    return gen_->ObjectPath(kind, key).substr(root_.path().size());
  }
  // Reads from root_ even when a test serves a changed copy, so damage there never reaches the
  // expected bytes.
  std::string ObjectOnCdn(const Key& eKey) const { return test::ReadFile(gen_->ObjectPath("data", eKey)); }

  // What local storage holds under the key; empty when it is not stored whole.
  static std::string Stored(ClientHandler* h, const Key& eKey, uint64_t size) {
    // Without the local-only flag the question itself could fetch the object, and the check would
    // then find what it had just caused.
    const std::string stored = test::Read(h->GetDataStorageHandler(), eKey, size, QF_LOCAL_ONLY);
    return stored.size() == size ? stored : std::string();
  }

  // Build 2 read by name through its install manifest.
  void ExpectBuild2(ClientHandler* h) {
    const BuiltArtifact& im = build2_.artifacts.at("install");
    // This read may go to the network for whatever is not stored yet, so checks of what the start
    // alone fetched or stored must come before it.
    const std::string manifest = test::Read(h, im.cKey, im.data.size());
    ASSERT_EQ(manifest, im.data);
    InstallManifest parsed;
    ASSERT_GT(parsed.ParseBinary(reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size()), 0u);
    // The count shows a file left out of the manifest; the search below shows an entry that
    // belongs to no file of build 2.
    ASSERT_EQ(parsed.Entries().size(), files2_.size());
    for (const InstallEntry& e : parsed.Entries()) {
      bool found = false;
      for (const peers::cdn::ProductFile& f : files2_) {
        if (f.path != e.installPath) continue;
        found = true;
        EXPECT_EQ(test::Read(h, e.contentKey, e.contentSize), f.data) << f.path;
      }
      EXPECT_TRUE(found) << e.installPath;
    }
  }

  // Starts build 2 with the mask over a storage seeded with build 1; checks
  // what was patched, what was asked for and what is stored.
  void StartPatched(uint32_t mask) {
    test::TempDir base;
    Seed(base.path());
    auto server = test::Serve(root_.path());
    ASSERT_TRUE(server);
    ClientHandlerParams p = Params(build2_.buildKey, build2_.cdnKey, *server, base.path());
    p.prePatchMask = mask;
    test::LogCapture log;
    Error e = E_FAILURE;
    test::HandlerRef c{ClientHandler::Initialize(p, &e, nullptr)};
    ASSERT_EQ(e, E_SUCCESS) << log.All();
    // Logged only when the loop over the entries ran to its end. It does not prove that a patch
    // applied, since a failed one is also passed over with success; the counts and bytes below do
    // that.
    EXPECT_TRUE(log.Contains("Prepatch done"));

    // Only the masked artefacts' patches are expected: mask 2 gives one URL, the download
    // manifest's, and mask 7 gives three.
    std::vector<std::string> patched;
    for (int i = 0; i < 3; ++i)
      if (mask & kBits[i]) patched.push_back(Url("patch", build2_.artifacts.at(kArtifacts[i]).patchKey));
    const std::string requests = test::AccessLogWith(*server, patched);
    for (int i = 0; i < 3; ++i) {
      const BuiltArtifact& a = build2_.artifacts.at(kArtifacts[i]);
      // With mask 4, the install manifest must show one patch request and no whole fetch, the
      // encoding table a whole fetch, and the download manifest nothing in storage.
      const bool wanted = (mask & kBits[i]) != 0;
      SCOPED_TRACE(kArtifacts[i]);
      // One request although the step needs the patch twice: PreDownloadKey fetches it, then the
      // query on the temporary stack applies it.
      EXPECT_EQ(test::CountOf(requests, Url("patch", a.patchKey)), wanted ? 1u : 0u);
      if (wanted) {
        // Built here: the whole object was never asked for, and what is
        // stored is the CDN's object byte for byte.
        EXPECT_EQ(test::CountOf(requests, Url("data", a.eKey)), 0u);
        // Compared inside EXPECT_TRUE so that a failure does not print two binary objects.
        EXPECT_TRUE(Stored(c.h, a.eKey, a.eSize) == ObjectOnCdn(a.eKey));
      } else if (i == 0) {
        // The encoding table the start needs comes whole.
        EXPECT_GE(test::CountOf(requests, Url("data", a.eKey)), 1u);
      } else {
        EXPECT_EQ(Stored(c.h, a.eKey, a.eSize), "") << "nothing asked for it";
      }
    }
    // Comes last because it reads the install manifest, which would fetch and store it when the
    // mask had left it out.
    ExpectBuild2(c.h);
  }

  // The file of an object in a copy of the served tree.
  std::string InTree(const std::string& tree, const char* kind, const Key& key) const {
    // The generator knows only root_, so its path is moved over to the copy. This also gives the
    // place of a file that does not exist yet, such as a rewritten configuration.
    return tree + gen_->ObjectPath(kind, key).substr(root_.path().size());
  }

  // Build 2 in a copy of the tree with its patch configuration changed by
  // `edit`; the new build key.
  Key RewritePatchConfig(const std::string& tree, const std::function<void(std::string&)>& edit) {
    // A change travels up the chain of names: new patch configuration text gives a new key, the
    // build configuration must name that key, and so its own text and key change too. The original
    // files stay beside the new ones.
    std::string patchConfig = test::ReadFile(InTree(tree, "config", build2_.patchConfigKey));
    edit(patchConfig);
    const Key patchKey = Md5Key(patchConfig);
    test::WriteFile(InTree(tree, "config", patchKey), patchConfig);
    std::string build = test::ReadFile(InTree(tree, "config", build2_.buildKey));
    const std::string old = "patch-config = " + build2_.patchConfigKey.ToHexString();
    // EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_NE(build.find(old), std::string::npos);
    build.replace(build.find(old), old.size(), "patch-config = " + patchKey.ToHexString());
    const Key buildKey = Md5Key(build);
    test::WriteFile(InTree(tree, "config", buildKey), build);
    return buildKey;
  }

  test::TempDir root_;
  std::unique_ptr<peers::cdn::ProductGenerator> gen_;
  std::vector<peers::cdn::ProductFile> files1_, files2_;
  BuiltProduct build1_, build2_;
  InstallationInfo info_;
};

TEST_F(PrePatchE2E, TheMaskedArtefactsAreBuiltFromPatchesAndTheRestIsLeftToTheNormalPath) {
  // StartPatched seeds a new folder on every call, so no mask finds targets built by the one
  // before.
  for (uint32_t mask : {7u, 1u, 2u, 4u}) {
    SCOPED_TRACE("mask " + std::to_string(mask));
    StartPatched(mask);
  }
}

// Objects of many small blocks: the artefacts' encoding texts name block
// tables, which the encoding layer must reproduce exactly.
class PrePatchFramedE2E : public PrePatchE2E {
 protected:
  peers::cdn::ProductOptions Options() const override {
    peers::cdn::ProductOptions o;
    o.blockSize = 48;
    return o;
  }
};

TEST_F(PrePatchFramedE2E, ArtefactsWithBlockTablesAreBuiltByteForByte) {
  // An artefact of 48 bytes or fewer would fit in one block and leave the block table untested;
  // 100 bytes make blocks of 48, 48 and 4.
  for (const char* name : kArtifacts) ASSERT_GT(build2_.artifacts.at(name).data.size(), 48u) << name;
  StartPatched(7);
}

TEST_F(PrePatchE2E, ASecondStartFindsTheArtefactsBuiltAndFetchesNoPatch) {
  test::TempDir base;
  Seed(base.path());
  Error e = E_FAILURE;
  {
    auto server = test::Serve(root_.path());
    ASSERT_TRUE(server);
    ClientHandlerParams p = Params(build2_.buildKey, build2_.cdnKey, *server, base.path());
    p.prePatchMask = 7;
    test::HandlerRef c{ClientHandler::Initialize(p, &e, nullptr)};
    ASSERT_EQ(e, E_SUCCESS);
  }
  // The block above ended the first handler and its server; the new server's log therefore lacks
  // the first start's patch requests.
  auto server = test::Serve(root_.path());
  ASSERT_TRUE(server);
  ClientHandlerParams p = Params(build2_.buildKey, build2_.cdnKey, *server, base.path());
  p.prePatchMask = 7;
  test::HandlerRef c{ClientHandler::Initialize(p, &e, nullptr)};
  ASSERT_EQ(e, E_SUCCESS);
  // Read before the log is taken, so the zero counts below cover the reads as well as the start.
  ExpectBuild2(c.h);
  const std::string requests = test::AccessLogWith(*server, {Url("config", build2_.buildKey)});
  for (const char* name : kArtifacts) {
    const BuiltArtifact& a = build2_.artifacts.at(name);
    EXPECT_EQ(test::CountOf(requests, Url("patch", a.patchKey)), 0u) << name;
    EXPECT_EQ(test::CountOf(requests, Url("data", a.eKey)), 0u) << name;
  }
}

// With no record's base in storage, PrePatchArtifact returns success before it builds its
// temporary stack, and the start carries on.
TEST_F(PrePatchE2E, WithoutABaseInStorageNothingIsPatched) {
  test::TempDir base;
  auto server = test::Serve(root_.path());
  ASSERT_TRUE(server);
  ClientHandlerParams p = Params(build2_.buildKey, build2_.cdnKey, *server, base.path());
  p.prePatchMask = 7;
  test::LogCapture log;
  Error e = E_FAILURE;
  test::HandlerRef c{ClientHandler::Initialize(p, &e, nullptr)};
  ASSERT_EQ(e, E_SUCCESS) << log.All();
  EXPECT_TRUE(log.Contains("Prepatch"));
  EXPECT_TRUE(log.Contains("Prepatch done"));
  const BuiltArtifact& table = build2_.artifacts.at("encoding");
  const std::string requests = test::AccessLogWith(*server, {Url("data", table.eKey)});
  for (const char* name : kArtifacts)
    EXPECT_EQ(test::CountOf(requests, Url("patch", build2_.artifacts.at(name).patchKey)), 0u) << name;
  EXPECT_GE(test::CountOf(requests, Url("data", table.eKey)), 1u) << "fetched whole";
  ExpectBuild2(c.h);
}

TEST_F(PrePatchE2E, ABadPatchLeavesTheArtefactToTheNormalPath) {
  const BuiltArtifact& table = build2_.artifacts.at("encoding");
  const BuiltArtifact& install = build2_.artifacts.at("install");
  const BuiltArtifact& download = build2_.artifacts.at("download");
  struct Line {
    int level;
    const char* channel;
    std::string text;
  };
  struct Case {
    const char* name;
    // Changes a copy of the served tree; returns the build to start.
    std::function<Key(const std::string& tree)> change;
    std::vector<Line> lines;
    bool installStored;  // built or fetched whole during the start
  };
  // The install entry names the download manifest's patch: sound bytes under
  // their key, but they build something else, of another size.
  auto wrongPatch = [&](const std::string& tree) {
    // Key and size are exchanged together, so the patch downloads as its record says and the
    // trouble begins only when it is applied.
    return RewritePatchConfig(tree, [&](std::string& text) {
      const std::string from = install.patchKey.ToHexString() + " " + std::to_string(install.patchSize);
      ASSERT_NE(text.find(from), std::string::npos);
      text.replace(text.find(from), from.size(),
                   download.patchKey.ToHexString() + " " + std::to_string(download.patchSize));
    });
  };
  const std::vector<Case> cases = {
      {"damaged patches",
       [&](const std::string& tree) {
         // The download manifest's patch is left whole, which shows that a bad entry before or
         // after it does not stop the loop in PrePatch.
         for (const BuiltArtifact* a : {&table, &install}) {
           const std::string path = InTree(tree, "patch", a->patchKey);
           std::string bytes = test::ReadFile(path);
           // XOR with a non-zero value changes the byte whatever it was and keeps the file's
           // length, so only the content disagrees with the key.
           bytes[bytes.size() / 2] ^= 0x55;
           test::WriteFile(path, bytes);
         }
         return build2_.buildKey;
       },
       {{crv::log::LEVEL_WARNING, "ClientHandler", "downloaded bad data for key '" + table.patchKey.ToHexString()},
        {crv::log::LEVEL_WARNING, "ClientHandler", "downloaded bad data for key '" + install.patchKey.ToHexString()}},
       false},
      {"a patch that builds other bytes",
       wrongPatch,
       {{crv::log::LEVEL_ERROR, "ClientUpdate", "BsPatch: failed to allocate"}},
       true},
      {"a patch size no buffer can hold",
       [&](const std::string& tree) {
         return RewritePatchConfig(tree, [&](std::string& text) {
           const std::string from = install.patchKey.ToHexString() + " " + std::to_string(install.patchSize);
           ASSERT_NE(text.find(from), std::string::npos);
           // The key stays right and only the size is changed, to 2^40 bytes (1 TiB), so the
           // download must be refused on the size alone.
           text.replace(text.find(from), from.size(), install.patchKey.ToHexString() + " 1099511627776");
         });
       },
       {{crv::log::LEVEL_ERROR, "ClientHandler",
         "failed to download data for '" + install.patchKey.ToHexString() + "': 1099511627776 bytes cannot be held"}},
       false},
      {"a wrong patch and no whole object either",
       [&](const std::string& tree) {
         // With the whole object there, a wrong patch still ends with the manifest stored, as in
         // the second case. Removing it makes the query fail, and the start must succeed even so.
         fs::remove(InTree(tree, "data", install.eKey));
         return wrongPatch(tree);
       },
       {{crv::log::LEVEL_WARNING, "ClientHandler", "pre-patch application failed for artifact 'install'"}},
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test::TempDir base, tree;
    Seed(base.path());
    // Each case changes its own copy, before it is served; the storage was seeded from the
    // untouched tree.
    fs::copy(root_.path(), tree.path(), fs::copy_options::recursive);
    const Key buildKey = k.change(tree.path());
    auto server = test::Serve(tree.path());
    ASSERT_TRUE(server);
    ClientHandlerParams p = Params(buildKey, build2_.cdnKey, *server, base.path());
    p.prePatchMask = 7;
    test::LogCapture log;
    Error e = E_FAILURE;
    test::HandlerRef c{ClientHandler::Initialize(p, &e, nullptr)};
    ASSERT_EQ(e, E_SUCCESS) << log.All();
    for (const Line& l : k.lines) EXPECT_TRUE(log.Has(l.level, l.channel, l.text)) << l.text << "\n" << log.All();
    // What did apply is sound: the download manifest from its own patch, the
    // encoding table whatever way it came.
    EXPECT_TRUE(Stored(c.h, download.eKey, download.eSize) == ObjectOnCdn(download.eKey));
    EXPECT_TRUE(Stored(c.h, table.eKey, table.eSize) == ObjectOnCdn(table.eKey));
    // Taken before the read by content key below, which may fetch the manifest and store it.
    const std::string stored = Stored(c.h, install.eKey, install.eSize);
    EXPECT_EQ(!stored.empty(), k.installStored);
    if (!stored.empty()) {
      // Whichever way the object came, wrong patch output must not be kept under the install
      // manifest's E-key.
      EXPECT_TRUE(stored == ObjectOnCdn(install.eKey));
    }
    // The last case removed the whole object, so there the content cannot be had and is not asked
    // for.
    if (fs::exists(InTree(tree.path(), "data", install.eKey))) {
      EXPECT_EQ(test::Read(c.h, install.cKey, install.data.size()), install.data) << "whole from the CDN";
    }
  }
}

TEST_F(PrePatchE2E, FilesArePatchedThroughTheManifestTheConfigurationNames) {
  test::TempDir base;
  // The files are seeded too, because their stored build 1 versions are the bases their patches
  // apply to.
  Seed(base.path(), true);
  auto server = test::Serve(root_.path());
  ASSERT_TRUE(server);
  ClientHandlerParams p = Params(build2_.buildKey, build2_.cdnKey, *server, base.path());
  test::LogCapture log;
  Error e = E_FAILURE;
  test::HandlerRef c{ClientHandler::Initialize(p, &e, nullptr)};
  ASSERT_EQ(e, E_SUCCESS) << log.All();
  // No pre-patch mask is set; these reads are what ask for the files' patches, so they come before
  // the log is examined.
  ExpectBuild2(c.h);
  EXPECT_FALSE(log.Contains("unrecognized patch format")) << log.All();
  std::vector<std::string> patches;
  for (const char* path : {"bin/app", "docs/readme.txt"}) {
    ASSERT_FALSE(build2_.files.at(path).patchKey.IsEmpty()) << path;
    patches.push_back(Url("patch", build2_.files.at(path).patchKey));
  }
  const std::string requests = test::AccessLogWith(*server, patches);
  for (const std::string& url : patches) EXPECT_GE(test::CountOf(requests, url), 1u) << url;
}

TEST_F(PrePatchE2E, ACancelDuringThePrePatchEndsTheStart) {
  test::TempDir base;
  // Without the stored bases no patch would be downloaded, and the callback below would have no
  // pre-patch step to cancel.
  Seed(base.path());
  auto server = test::Serve(root_.path());
  ASSERT_TRUE(server);
  InitCancelState cancel;
  Progress progress;
  int prePatchSteps = 0;
  // The first patch download reports its step; the cancel comes then.
  progress.onStep = [&](InitializationState state) {
    if (state != INIT_FETCHING_ENCODING_TABLE) return;
    ++prePatchSteps;
    cancel.Cancel();
  };
  ClientHandlerParams p = Params(build2_.buildKey, build2_.cdnKey, *server, base.path());
  p.prePatchMask = 7;
  p.reporter = &progress;
  test::LogCapture log;
  // Preset to the value not expected, so that E_CANCEL can only have come from Initialize.
  Error e = E_SUCCESS;
  test::HandlerRef c{ClientHandler::Initialize(p, &e, &cancel)};
  EXPECT_EQ(c.h, nullptr);
  EXPECT_EQ(e, E_CANCEL);
  // PrePatchArtifact answers a failed patch download with success, so its return value does not
  // carry the cancel. The count shows that this step was reported once and not begun again.
  EXPECT_EQ(prePatchSteps, 1);
  EXPECT_TRUE(log.Contains("Prepatch"));
  // The colon matters: the pre-patch step's own message goes on with "for pre-patch" after
  // "component", so this text does not match it.
  EXPECT_FALSE(log.Contains("failed to create access component:")) << "nothing after the cancelled step";
}

}  // namespace
}  // namespace kavo
