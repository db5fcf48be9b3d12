// The client handler's content callback in asynchronous mode: an archive
// entry the CDN cannot serve is taken from the callback and stored like a
// download; a callback that has nothing leaves the read failing.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include "kavo/client_handler/ClientHandler.h"
#include "kavo/game/encoding/testsupport/KvbeBuilder.h"
#include "kavo/info/InstallationInfo.h"
#include "kavo/testsupport/FileBytes.h"
#include "kavo/testsupport/HandlerRef.h"
#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/QueryRead.h"
#include "kavo/testsupport/ServedFolder.h"
#include "kavo/testsupport/TempDir.h"
#include "peers/cdn/NginxServer.h"
#include "peers/cdn/product/ProductGenerator.h"
#include "qhl_dl2/testsupport/PatternFile.h"

namespace kavo {
namespace {

TEST(ClientHandlerCallbackE2E, AnEntryTheCdnLacksComesFromTheContentCallback) {
  test::TempDir root;
  peers::cdn::ProductOptions o;
  o.patches = false;
  o.archiveBytes = 1;  // each file in an archive of its own
  peers::cdn::ProductGenerator gen(root.path(), o);
  // Within the streamer's first request: the callback stands in for whole
  // archive entries only.
  const std::string small = testing::RandomBytes(10000, 5);
  const peers::cdn::BuiltProduct built =
      gen.Build({{"bin/app", qhl::testing::PatternBytes(70000), {"Linux"}}, {"small.bin", small, {"Linux"}}});
  const peers::cdn::BuiltFile& file = built.files.at("small.bin");
  ASSERT_NE(file.archive, built.files.at("bin/app").archive);
  // The CDN keeps the archive's index but lost its data.
  const std::string object = test::ReadFile(gen.ObjectPath("data", file.archive)).substr(file.offset, file.eSize);
  ASSERT_EQ(object.size(), file.eSize);
  std::filesystem::remove(gen.ObjectPath("data", file.archive));

  auto nginx = test::Serve(root.path());
  ASSERT_TRUE(nginx);
  InstallationInfo info = MakeInstallationInfo(built.buildKey, built.cdnKey, "tpr/product", {nginx->BaseUrl() + "/"},
                                               "1.0", "Linux", "", Key(), "");

  struct Case {
    const char* name;
    bool supplies;
  };
  for (const Case& c : {Case{"the callback has the object", true}, Case{"the callback has nothing", false}}) {
    SCOPED_TRACE(c.name);
    test::TempDir local;
    std::atomic<int> calls{0};
    ClientHandlerParams p;
    p.installationInfo = &info;
    p.basePath = local.path();
    p.useAsync = true;
    p.noPatching = true;
    p.streamingCallback = [&](const Key& key, const FileSpan& item, const Key& archive, const FileSpan&,
                              uint8_t* buffer) {
      if (key != file.eKey || archive != file.archive) return false;
      ++calls;
      if (!c.supplies || item.offset + item.size > object.size()) return false;
      std::copy_n(object.data() + item.offset, item.size, buffer);
      return true;
    };
    test::LogCapture log;
    Error e = E_FAILURE;
    test::HandlerRef client{ClientHandler::Initialize(p, &e, nullptr)};
    ASSERT_EQ(e, E_SUCCESS) << log.All();

    Error read = E_FAILURE;
    const std::string got = test::Read(client.h, file.cKey, file.cSize, 0, &read);
    EXPECT_GE(calls.load(), 1);
    if (c.supplies) {
      EXPECT_EQ(read, E_SUCCESS) << GetErrorName(read);
      EXPECT_TRUE(got == small);
      // Kept like a download: read again with the CDN out of the question.
      EXPECT_TRUE(test::Read(client.h, file.cKey, file.cSize, QF_LOCAL_ONLY, &read) == small);
      EXPECT_TRUE(log.Contains("client content callback successful"));
    } else {
      EXPECT_NE(read, E_SUCCESS);
      test::Read(client.h, file.cKey, file.cSize, QF_LOCAL_ONLY, &read);
      EXPECT_NE(read, E_SUCCESS) << "nothing stored";
      EXPECT_TRUE(log.Contains("client content callback failed"));
    }
  }
}

}  // namespace
}  // namespace kavo
