// The access component of a client handler over two generated builds served
// by nginx, whose patch manifest carries the patch from build 1's encoding
// table to build 2's: a storage that holds build 1 starts build 2 with the
// new table made from the old one and the patch, so the table itself never
// crosses the network; with the patch damaged the table is fetched whole.

#include "kavo/client_handler/AccessComponent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "kavo/client_handler/ClientHandler.h"
#include "kavo/info/InstallationInfo.h"
#include "kavo/manifest/InstallManifest.h"
#include "peers/cdn/NginxServer.h"
#include "peers/cdn/product/ProductGenerator.h"
#include "testsupport/LogCapture.h"
#include "testsupport/PatternFile.h"
#include "testsupport/TempDir.h"

namespace kavo {
namespace {

using peers::cdn::BuiltArtifact;
using peers::cdn::BuiltProduct;
using peers::cdn::ProductFile;

struct Handler {
    ClientHandler* h = nullptr;
    ~Handler() {
        if (h) h->Release();
    }
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string Read(IQueryHandler* h, const Key& key, uint64_t size, uint32_t flags = 0) {
    std::string out(size, '\0');
    QueryParams q;
    q.kind = QA_READ_DATA;
    q.key = key;
    q.span = {0, size};
    q.data = out.data();
    q.flags = flags;
    const QueryResult r = h->Query(q);
    return r.error == E_SUCCESS ? out.substr(0, r.bytes) : std::string();
}

class AccessComponentE2E : public testing::Test {
protected:
    void SetUp() override {
        peers::cdn::ProductOptions o;
        o.encodingPatchInManifest = true;
        gen_ = std::make_unique<peers::cdn::ProductGenerator>(root_.path(), o);
        std::string app = qhl::testing::PatternBytes(70000);
        files1_ = {{"bin/app", app, {"Linux"}}, {"docs/readme.txt", "read me first\n", {"Linux"}}};
        build1_ = gen_->Build(files1_);
        app.replace(30000, 12, "a new middle");
        files2_ = {{"bin/app", app, {"Linux"}},
                   {"docs/new.txt", "new in build 2\n", {"Linux"}},
                   {"docs/readme.txt", "read me first, then the rest\n", {"Linux"}}};
        build2_ = gen_->Build(files2_);
        ASSERT_FALSE(build2_.artifacts.at("encoding").patchKey.IsEmpty());
        ASSERT_FALSE(build2_.patchManifestKey.IsEmpty());
    }

    static std::unique_ptr<peers::NginxServer> Serve(const std::string& root) {
        peers::NginxOptions n;
        n.root = root;
        n.maxSeconds = 120;
        std::string error;
        auto server = peers::NginxServer::Start(n, &error);
        EXPECT_TRUE(server) << error;
        return server;
    }

    ClientHandlerParams Params(const BuiltProduct& build, const peers::NginxServer& server, const std::string& base) {
        info_ = MakeInstallationInfo(build.buildKey, build.cdnKey, "tpr/product", {server.BaseUrl() + "/"}, "1.0",
                                     "Linux", "", Key(), "");
        ClientHandlerParams p;
        p.installationInfo = &info_;
        p.basePath = base;
        return p;
    }

    std::string Url(const char* kind, const Key& key) const {
        return "\"GET " + gen_->ObjectPath(kind, key).substr(root_.path().size()) + " ";
    }

    // The access log once every URL is in it: nginx writes a line after its
    // response has gone.
    static std::string LogWith(const peers::NginxServer& server, const std::vector<std::string>& urls) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            std::string log = server.ReadAccessLog();
            bool all = true;
            for (const std::string& url : urls) all = all && log.find(url) != std::string::npos;
            if (all || std::chrono::steady_clock::now() > until) return log;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    test::TempDir root_;
    std::unique_ptr<peers::cdn::ProductGenerator> gen_;
    std::vector<ProductFile> files1_, files2_;
    BuiltProduct build1_, build2_;
    InstallationInfo info_;
};

TEST_F(AccessComponentE2E, Build2sEncodingTableIsPatchedFromBuild1s) {
    const BuiltArtifact& table1 = build1_.artifacts.at("encoding");
    const BuiltArtifact& table2 = build2_.artifacts.at("encoding");
    struct Case {
        const char* name;
        bool damaged;  // the patch to the table, on the host build 2 starts from
    };
    for (const Case& c : {Case{"sound patch", false}, Case{"damaged patch", true}}) {
        SCOPED_TRACE(c.name);
        test::TempDir base, tree;
        std::filesystem::copy(root_.path(), tree.path(), std::filesystem::copy_options::recursive);
        if (c.damaged) {
            const std::string patch =
                tree.path() + gen_->ObjectPath("patch", table2.patchKey).substr(root_.path().size());
            std::string bytes = ReadFile(patch);
            ASSERT_GT(bytes.size(), 40u);
            bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
            std::ofstream(patch, std::ios::binary | std::ios::trunc) << bytes;
        }
        auto server = Serve(tree.path());
        ASSERT_TRUE(server);
        {
            // Build 1 as a previous run left it: its table stored.
            Error e = E_FAILURE;
            Handler h{ClientHandler::Initialize(Params(build1_, *server, base.path()), &e, nullptr)};
            ASSERT_EQ(e, E_SUCCESS);
            ASSERT_EQ(Read(h.h->GetDataStorageHandler(), table1.eKey, table1.eSize, QF_LOCAL_ONLY).size(),
                      table1.eSize);
        }
        const size_t before = Count(server->ReadAccessLog(), "\n");

        Error e = E_FAILURE;
        test::LogCapture log;
        Handler h{ClientHandler::Initialize(Params(build2_, *server, base.path()), &e, nullptr)};
        ASSERT_EQ(e, E_SUCCESS) << log.All();
        // Stored as the CDN has it, whichever way it came.
        EXPECT_TRUE(Read(h.h->GetDataStorageHandler(), table2.eKey, table2.eSize, QF_LOCAL_ONLY) ==
                    ReadFile(gen_->ObjectPath("data", table2.eKey)));

        // Build 2 by key and by name through the table.
        for (const ProductFile& f : files2_) {
            const peers::cdn::BuiltFile& b = build2_.files.at(f.path);
            EXPECT_EQ(Read(h.h, b.cKey, b.cSize), f.data) << f.path;
        }
        const BuiltArtifact& im = build2_.artifacts.at("install");
        const std::string manifest = Read(h.h, im.cKey, im.data.size());
        ASSERT_EQ(manifest, im.data);
        InstallManifest parsed;
        ASSERT_GT(parsed.ParseBinary(reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size()), 0u);
        ASSERT_EQ(parsed.Entries().size(), files2_.size());
        for (const InstallEntry& entry : parsed.Entries()) {
            for (const ProductFile& f : files2_) {
                if (f.path == entry.installPath) {
                    EXPECT_EQ(Read(h.h, entry.contentKey, entry.contentSize), f.data) << f.path;
                }
            }
        }

        // The reads came after the start, so once the archive's range is logged
        // every request of the start is too.
        std::vector<std::string> urls = {Url("patch", table2.patchKey),
                                         Url("data", build2_.files.at("bin/app").archive)};
        if (c.damaged) urls.push_back(Url("data", table2.eKey));
        const std::string served = LogWith(*server, urls);
        EXPECT_GT(Count(served, "\n"), before);
        EXPECT_EQ(Count(served, Url("patch", table2.patchKey)), 1u) << served;
        EXPECT_EQ(Count(served, Url("data", table2.eKey)), c.damaged ? 1u : 0u) << served;
        EXPECT_FALSE(log.Contains("failed to patch encoding table")) << "a failed patch falls back to the table itself";
    }
}

}  // namespace
}  // namespace kavo
