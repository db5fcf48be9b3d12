#include "archive/repair/RepairOnDemand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/testsupport/ApiFixture.h"
#include "archive/api/FileOpen.h"
#include "archive/api/FileServices.h"
#include "archive/io/UvkErrorHandler.h"
#include "archive/testsupport/ArchiveBuilder.h"
#include "archive/testsupport/ErrorText.h"

namespace {

using archive_api_testing::ApiTest;
using archive_testing::BuilderFile;
using archive_testing::BuiltArchive;

constexpr uint32_t kSector = 512;

std::string Content(size_t size) {
    std::string s;
    for (size_t i = 0; s.size() < size; ++i) s += "line " + std::to_string(i * 7919 % 1000) + "\n";
    s.resize(size);
    return s;
}

BuilderFile SectoredWithChecksums(const std::string& name, const std::string& content) {
    BuilderFile f;
    f.name = name;
    f.data = content;
    f.sectored = true;
    f.checksums = true;
    return f;
}

struct Events {
    std::vector<std::string> lines;
};
Events* g_events = nullptr;

void OnCorrupted(const char* event, uint64_t, uint32_t) { g_events->lines.push_back(std::string("corrupted ") + event); }
void OnFailed(const char* tag, uint64_t, uint32_t, const char* reason) {
    g_events->lines.push_back(std::string("failed ") + tag + " " + reason);
}
void OnRepaired(const char* tag, uint64_t, uint32_t) { g_events->lines.push_back(std::string("repaired ") + tag); }

class RepairTest : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        g_events = &events_;
        Corvanta::Ulvik::SFileSetRepairCallbacks(OnCorrupted, OnFailed, OnRepaired);
    }
    void TearDown() override {
        Corvanta::Ulvik::SFileSetRepairCallbacks(nullptr, nullptr, nullptr);
        g_events = nullptr;
        ApiTest::TearDown();
    }

    // An archive of one sectored file with checksums, with bytes of chosen sectors flipped.
    std::string Damaged(const std::string& name, const std::string& content, const std::vector<uint32_t>& sectors,
                        bool checksumTable = false) {
        archive_testing::ArchiveLayout layout = archive_api_testing::WithListfile({SectoredWithChecksums(name, content)});
        layout.sectorShift = 0;
        BuiltArchive built = BuildArchive(layout);
        const archive_testing::StoredFile& stored = built.stored[0];
        const uint64_t base = built.headerOffset + built.filePositions[0];
        for (uint32_t sector : sectors) built.bytes[base + stored.table[sector] + 1] ^= 0x5A;
        if (checksumTable) {
            // A checksum table longer than its entries cannot be read at all.
            const auto n = static_cast<uint32_t>(stored.table.size() - 2);
            archive_testing::PutU32(&built.bytes, base + 4 * (n + 1), stored.table[n] + 4 * n + 1000);
        }
        return folder_.Write("damaged.uvk", built.bytes);
    }

    static bool ReadAll(ArchiveFileHandle* file, size_t size) {
        std::string out(size, '\0');
        uint32_t read = 0;
        SFileSetFilePosition(file, 0);
        return SFileReadFile(file, out.data(), static_cast<uint32_t>(size), &read) && read == size;
    }

    Events events_;
};

TEST_F(RepairTest, TheStandaloneHandlerCollectsDamagedSectorsInTheOrderMet) {
    const std::string content = Content(6 * kSector + 10);
    const std::string path = Damaged("f.txt", content, {1, 4});
    const ArchiveHandle archive = Open(path);
    ArchiveFileHandle* file = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive, "f.txt", kLookupStandaloneErrors, &file));
    EXPECT_TRUE(ReadAll(file, content.size()));
    EXPECT_TRUE(ReadAll(file, content.size()));
    std::vector<uint32_t> blocks;
    ASSERT_TRUE(SFileGetBadBlocks(file, &blocks));
    EXPECT_EQ(blocks, (std::vector<uint32_t>{1, 4, 1, 4}));
    SFileCloseFile(file);

    // Without the flag the same damage fails the read, and no list is kept.
    ASSERT_TRUE(SFileOpenFile(archive, "f.txt", 0, &file));
    EXPECT_FALSE(ReadAll(file, content.size()));
    EXPECT_FALSE(SFileGetBadBlocks(file, &blocks));
    SFileCloseFile(file);
}

TEST_F(RepairTest, TheBaseHandlerReportsItselfDisabledForTheFile) {
    const std::string content = Content(4 * kSector);
    const std::string path = Damaged("dir\\c.txt", content, {}, true);
    const ArchiveHandle archive = Open(path);
    ArchiveFileHandle* file = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive, "dir\\c.txt", 0, &file));
    archive_testing::ClearErrorChain();
    EXPECT_FALSE(ReadAll(file, content.size()));
    EXPECT_TRUE(archive_testing::ChainHolds("'HandleReadChecksumError' error handler disabled for '" + path +
                                            " # dir\\c.txt'."));
    SFileCloseFile(file);
}

TEST_F(RepairTest, ADamagedCacheFileIsReadAgainFromTheArchivesBehind) {
    struct Case {
        const char* name;
        bool reloaded;
    };
    const Case cases[] = {{"music\\theme.ogg", true}, {"music\\theme.WAV", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string good = Content(3 * kSector);
        const std::string lower = WriteArchive(std::string("lower") + (c.reloaded ? "1" : "2") + ".uvk",
                                               archive_api_testing::WithListfile({{c.name, good}}));
        const std::string cache = WriteArchive(std::string("cache") + (c.reloaded ? "1" : "2") + ".uvk",
                                               archive_api_testing::WithListfile({{c.name, "stale"}}));
        const ArchiveHandle below = Open(lower, 1);
        const ArchiveHandle above = Open(cache, 2, 0x10000);
        ArchiveFileHandle* file = nullptr;
        ASSERT_TRUE(SFileOpenFile(above, c.name, 0, &file));
        events_.lines.clear();
        std::string out(good.size(), '\0');
        EXPECT_EQ(Corvanta::Ulvik::RepairCacheFile(out.data(), file->stream, 0, static_cast<uint32_t>(good.size())),
                  c.reloaded);
        if (c.reloaded) {
            EXPECT_EQ(out, good);
            EXPECT_EQ(events_.lines, (std::vector<std::string>{"repaired A-" + cache + ";F-" + c.name + ";"}));
        }
        SFileCloseFile(file);
        // The cache no longer holds the file either way.
        ArchiveFileHandle* again = nullptr;
        EXPECT_FALSE(SFileOpenFile(above, c.name, 0, &again));
        SFileCloseArchive(above);
        SFileCloseArchive(below);
        Forget(above);
        Forget(below);
    }
}

TEST_F(RepairTest, WithoutStreamingStorageNothingCanBeMarkedRemote) {
    const std::string content = Content(2 * kSector);
    const std::string path = Damaged("f.txt", content, {});
    const ArchiveHandle archive = Open(path);
    ArchiveFileHandle* file = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive, "f.txt", 0, &file));
    Corvanta::Ulvik::UvkRepairOnDemandErrorHandler handler;
    std::vector<uint8_t> table(16);
    EXPECT_FALSE(handler.HandleInitSectorTableError(file->stream, table.data(), 0, 16));
    uint8_t digest[16] = {};
    EXPECT_FALSE(handler.HandleMD5BlockError(file->stream, table.data(), 0, 0, 4096, 16, digest));
    EXPECT_EQ(events_.lines, (std::vector<std::string>{"corrupted MD5block_corrupted"}));
    archive_testing::ClearErrorChain();
    EXPECT_FALSE(Corvanta::Ulvik::MarkOffsetRemote(0, file->stream, 16));
    EXPECT_TRUE(archive_testing::ChainHolds("MarkOffsetRemote -  Failed to mark data (file = " + path +
                                            " # f.txt, offset = "));
    EXPECT_EQ(Corvanta::Ulvik::DescribeFile(nullptr), "<invalid handle>");
    SFileCloseFile(file);
}

}  // namespace
