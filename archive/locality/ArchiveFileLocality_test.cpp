#include "archive/locality/ArchiveFileLocality.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "archive/api/ApiFixture.h"
#include "archive/api/FileOpen.h"
#include "base/file/CurrentStack.h"
#include "base/streaming/core/StreamingState.h"
#include "base/streaming/startup/StreamingStartup.h"
#include "peers/cdn/NginxServer.h"

namespace Corvanta::Streaming {
namespace {

namespace fs = std::filesystem;

std::string Pattern(size_t size, int seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed * 17 + i / 251) & 0xFF);
    return bytes;
}

class ArchiveFileLocalityTest : public archive_api_testing::ApiTest {
protected:
    void TearDown() override {
        ApiTest::TearDown();
        if (IsStreamingEnabled()) File::ShutdownFileModule();
    }
};

// Without streaming every stored range is local; the queries still find files.
TEST_F(ArchiveFileLocalityTest, EverythingIsLocalWhileStreamingIsOff) {
    archive_testing::ArchiveLayout layout = archive_api_testing::WithListfile({{"a.bin", Pattern(5000, 1)}});
    layout.version = 3;
    layout.rawChunkSize = 1024;
    const ArchiveHandle handle = Open(WriteArchive("local.arc", layout));
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(AreArchiveFilesLocal(handle, "a.bin"), 1);
    EXPECT_EQ(AreArchiveFilesLocal(handle, "missing.bin"), -1);
    EXPECT_EQ(IsFileLocal("missing.bin"), 1);
    EXPECT_EQ(GetRootRawChunkSize(handle), 1024);
    EXPECT_EQ(GetStoredSizeWithChecksums(5000, handle), 5000u + 16 * 5);
    EXPECT_EQ(GetStoredSizeWithChecksums(5000, 0x7777), 5000u);  // an invalid handle adds nothing
    uint64_t local = 0, total = 0;
    GetFileRangeLocalAmount(handle, "a.bin", 100, 1000, &local, &total);
    EXPECT_EQ(local, total);
    EXPECT_GT(total, 1000u);  // the checksum entries of the range come with it
    EXPECT_TRUE(IsFileRangeLocal(handle, "a.bin", 0, 5000));
    EXPECT_TRUE(IsArchiveComplete(handle));
    EXPECT_FALSE(IsArchiveComplete(0x7777));
    EXPECT_EQ(IsBlockLocal(0x7777, 0), 1);

    struct Case {
        int64_t length;
        int32_t raw;
        int64_t bytes;
    };
    for (Case c : {Case{0, 1024, 0}, Case{1, 1024, 16}, Case{1024, 1024, 16}, Case{1025, 1024, 32}, Case{99, 0, 0}})
        EXPECT_EQ(ChecksumBytes(c.length, c.raw), c.bytes) << c.length << "/" << c.raw;
}

// An archive streamed from nginx: a file's bytes are local once read, and
// remote again once marked so.
TEST_F(ArchiveFileLocalityTest, StreamedArchiveFilesBecomeLocalWhenRead) {
    const std::string big = Pattern(200000, 2);
    archive_testing::ArchiveLayout layout =
        archive_api_testing::WithListfile({{"big.bin", big}, {"small.bin", Pattern(300, 3)}});
    const std::string built = archive_testing::BuildArchive(layout).bytes;

    Corvanta::File::testing::ScratchFolder cdn, game;
    fs::create_directories(cdn.path() + "/data");
    std::ofstream(cdn.path() + "/data/game.arc", std::ios::binary) << built;
    peers::NginxOptions options;
    options.root = cdn.path();
    std::string error;
    std::unique_ptr<peers::NginxServer> nginx = peers::NginxServer::Start(options, &error);
    ASSERT_TRUE(nginx) << error;
    const std::string manifest = game.Write(
        "manifest.txt", "server=cdn\n\tlocation=" + nginx->BaseUrl() + "\nserverpath=p\n\tpath=/data/\n" +
                            "file=game.arc\n\tname=game.arc\n\tsize=" + std::to_string(built.size()) +
                            "\n\tpath=p\n\tfileversion=1\n");
    ASSERT_TRUE(InitializeStreaming(manifest.c_str(), nullptr, nullptr, nullptr));
    const std::string path = game / "game.arc";
    const ArchiveHandle handle = Open(path);
    ASSERT_NE(handle, 0u);

    EXPECT_EQ(AreArchiveFilesLocal(handle, "big.bin"), 0);
    uint64_t local = 0, total = 0;
    AddFileLocalAmount(handle, "big.bin", &local, &total);
    EXPECT_EQ(total, big.size());
    EXPECT_LT(local, total);

    ArchiveFileHandle* file = nullptr;
    ASSERT_EQ(SFileOpenFileEx(handle, "big.bin", nullptr, 0, &file, nullptr, kAnyStoredSize), 1);
    std::string out(big.size(), '\0');
    uint32_t read = 0;
    ASSERT_TRUE(SFileReadFile(file, out.data(), static_cast<uint32_t>(out.size()), &read));
    EXPECT_EQ(read, big.size());
    EXPECT_TRUE(out == big);
    SFileCloseFile(file);
    EXPECT_EQ(AreArchiveFilesLocal(handle, "big.bin"), 1);
    EXPECT_EQ(IsArchiveFileLocal(handle, "big.bin"), 1);
    EXPECT_TRUE(IsFileRangeLocal(handle, "big.bin", 1000, 50000));

    ASSERT_TRUE(MarkArchiveFileRemote(handle, "big.bin"));
    EXPECT_EQ(AreArchiveFilesLocal(handle, "big.bin"), 0);
    EXPECT_FALSE(IsFileRangeLocal(handle, "big.bin", 0, 10));
    EXPECT_FALSE(MarkArchiveFileRemote(handle, "missing.bin"));
}

}  // namespace
}  // namespace Corvanta::Streaming
