/*
 * Tests the streaming core: file keys, the counted completion callback, the chunk size, streamed
 * handles and the process-wide state. Keys, settings and storage belong to the process, so tests
 * use paths of their own and put back what they change. The handle tests follow a storage entry's
 * reference from opening, through adoption by a streamed file, to its release when the file is
 * destroyed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/streaming/core/CompletionCallback.h"
#include "base/streaming/core/FileKey.h"
#include "base/streaming/core/StreamedFile.h"
#include "base/streaming/core/StreamingSettings.h"
#include "base/streaming/core/StreamingState.h"
#include "base/streaming/locality/ArchiveLocality.h"
#include "base/string/testsupport/BuiltLocale.h"

namespace {

using FileStack_Streaming::GetFileKey;

// Letter case, a trailing separator, backslashes and dot segments must all vanish in
// normalisation, while a different file name must still give a different key.
TEST(FileKeyTest, SpellingsOfOnePathShareAKey) {
  const int32_t key = GetFileKey("/tmp/qh-keys/Data/Archive.bin");
  ASSERT_GT(key, 0);
  const char* spellings[] = {
      "/tmp/qh-keys/Data/Archive.bin",     "/TMP/QH-KEYS/data/archive.BIN",           "/tmp/qh-keys/Data/Archive.bin/",
      "\\tmp\\qh-keys\\Data\\Archive.bin", "/tmp/qh-keys/./Data/../Data/Archive.bin",
  };
  for (const char* spelling : spellings) EXPECT_EQ(GetFileKey(spelling), key) << spelling;
  EXPECT_NE(GetFileKey("/tmp/qh-keys/Data/Other.bin"), key);
}

// The Turkish locale takes 'I' out of ASCII; spellings still share a key.
TEST(FileKeyTest, SpellingsShareAKeyUnderTheLocaleSet) {
  // The locale is held in a local object so that it covers both key lookups; the two spellings
  // differ in the letter I, whose lower case is special in Turkish.
  const auto turkish = Corvanta::String::testing::BuiltLocale::Turkish();
  ASSERT_TRUE(turkish.set()) << "localedef needs the Debian package locales";
  const int32_t key = GetFileKey("/tmp/qh-keys/Turkish/FILE.IDX");
  ASSERT_GT(key, 0);
  EXPECT_EQ(GetFileKey("/tmp/qh-keys/turkish/file.idx"), key);
}

// A relative spelling must get the key of the working directory joined with it.
TEST(FileKeyTest, RelativePathsFollowTheWorkingDirectory) {
  char cwd[1024];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(GetFileKey("relative-key-file"), GetFileKey((std::string(cwd) + "/relative-key-file").c_str()));
}

TEST(FileKeyTest, PathWithoutAbsoluteFormGetsNoKey) {
  EXPECT_EQ(GetFileKey(nullptr), 0);
  // A relative path cannot be made absolute once the working directory is gone.
  char cwd[1024];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string gone = std::string("/tmp/qh-keys-gone-") + std::to_string(getpid());
  ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
  // Entering the directory and then removing it leaves the process without a valid working
  // directory, so the relative path cannot be resolved.
  ASSERT_EQ(chdir(gone.c_str()), 0);
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  const int32_t key = GetFileKey("orphan");
  // The working directory belongs to the whole process, so it is restored before the result is
  // checked and before the last lookup, which needs a valid one.
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(key, 0);
  EXPECT_GT(GetFileKey("orphan"), 0);  // nothing was remembered for it
}

// A key kept from before the clearing must not match a newly numbered path, so numbering has to
// continue upwards; spellings must still agree afterwards.
TEST(FileKeyTest, FreedKeysAreNotGivenAgain) {
  const int32_t before = GetFileKey("/tmp/qh-keys/freed");
  Corvanta::Streaming::FreeFileKeys();
  const int32_t after = GetFileKey("/tmp/qh-keys/freed");
  EXPECT_GT(after, before);
  EXPECT_EQ(GetFileKey("/TMP/qh-keys/FREED"), after);
}

// Odd and even threads race with two spellings of one path. Each writes only its own element, and
// the keys are read after all joins, so the vector needs no lock.
TEST(FileKeyTest, ThreadsAgreeOnKeys) {
  std::vector<int32_t> keys(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&keys, t] { keys[t] = GetFileKey(t % 2 ? "/tmp/qh-keys/Shared" : "/tmp/QH-KEYS/shared/"); });
  for (auto& thread : threads) thread.join();
  for (int32_t key : keys) EXPECT_EQ(key, keys[0]);
}

// Lives outside the callback because the callback deletes itself when it reports.
struct Outcome {
  int reports = 0;
  bool result = true;
};

// Copies the result into the outcome before deleting itself, since nothing can be read from the
// object afterwards.
class RecordingCompletion : public Corvanta::Streaming::CompletionCallback {
 public:
  explicit RecordingCompletion(Outcome* outcome) : outcome_(outcome) {}
  void OnComplete() override {
    ++outcome_->reports;
    outcome_->result = GetResult();
    delete this;
  }

 private:
  Outcome* outcome_;
};

TEST(CompletionCallbackTest, LastReleaseReportsOnce) {
  for (bool fail : {false, true}) {
    Outcome outcome;
    auto* callback = new RecordingCompletion(&outcome);
    std::vector<std::thread> threads;
    // All 16 references are taken before any thread starts. Otherwise an early thread could bring
    // the count to 0 and delete the object while others still need it.
    for (int i = 0; i < 16; ++i) callback->AddRef();
    for (int i = 0; i < 16; ++i)
      threads.emplace_back([callback, fail, i] {
        // The failure is recorded while this thread still holds its reference, so whichever thread
        // releases last sees it.
        if (fail && i == 7) callback->SetFailed();
        callback->Release();
      });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(outcome.reports, 1);
    EXPECT_EQ(outcome.result, !fail);
  }
}

TEST(StreamingSettingsTest, ChunkSizeDefaultsAndChanges) {
  EXPECT_EQ(Corvanta::Streaming::GetChunkSize(), 0x4000u);
  Corvanta::Streaming::SetChunkSize(0x10000);
  EXPECT_EQ(Corvanta::Streaming::GetChunkSize(), 0x10000u);
  // The chunk size is process-wide, so the default is put back for later tests.
  Corvanta::Streaming::SetChunkSize(Corvanta::Streaming::kDefaultChunkSize);
}

TEST(StreamedFileTest, HandleDescribesTheStreamedFile) {
  // The size does not fit in 32 bits, so a narrowing anywhere on the way would show.
  auto* file = FileStack_Streaming::StreamedFile::Create("/games/Data/Archive.bin", 123456789012);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->handle.descriptor, -1);
  EXPECT_STREQ(file->handle.path, "/games/Data/Archive.bin");
  // Compares pointers, not text: both fields refer to the single path copy stored behind the
  // record.
  EXPECT_EQ(file->handle.info.name, file->handle.path);
  EXPECT_EQ(file->handle.info.size, 123456789012);
  EXPECT_EQ(file->handle.info.attributes, 32u);
  EXPECT_EQ(file->handle.cached, 1);
  EXPECT_EQ(FileStack_Streaming::StreamedFile::FromHandle(&file->handle), file);
  FileStack_Streaming::StreamedFile::Destroy(file);
}

// The archive library's questions answer from the streamed handle's storage
// link, and "not streamed, all local" for every plain handle.
TEST(StreamedFileTest, ArchiveQuestionsFollowTheStorageLink) {
  // A zeroed handle that was never registered stands for any plain file.
  Corvanta::File::Handle plain{};
  EXPECT_FALSE(Corvanta::Streaming::IsStreamedFile(&plain));
  EXPECT_EQ(Corvanta::Storage::StorageHandle::Find(&plain), nullptr);
  EXPECT_FALSE(Corvanta::Streaming::IsStreamedFile(nullptr));

  auto* file = FileStack_Streaming::StreamedFile::Create("/games/Data/Streamed.bin", 4096);
  EXPECT_FALSE(Corvanta::Streaming::IsStreamedFile(&file->handle));  // no entry yet

  ASSERT_TRUE(Corvanta::Storage::StartStorageThread());
  const int32_t key = FileStack_Streaming::GetFileKey("/games/Data/Streamed.bin");
  Corvanta::Storage::StorageEntry* entry = Corvanta::Storage::StorageHandle::Open(key, false);
  ASSERT_NE(entry, nullptr);
  // Adoption leaves the count at 1, because the reference from Open changes owner. Find then adds
  // its own, which makes 2 until it is released.
  FileStack_Streaming::StreamedFile::SetEntry(file, entry);  // adopts the reference
  EXPECT_TRUE(Corvanta::Streaming::IsStreamedFile(&file->handle));
  Corvanta::Storage::StorageEntry* found = Corvanta::Storage::StorageHandle::Find(&file->handle);
  ASSERT_EQ(found, entry);
  EXPECT_EQ(entry->references, 2);
  EXPECT_EQ(found->GetPartialFile(), nullptr);
  Corvanta::Storage::StorageHandle::ReleaseEntry(found);
  EXPECT_EQ(entry->references, 1);
  EXPECT_TRUE(Corvanta::Storage::HasEntry(key));

  FileStack_Streaming::StreamedFile::Destroy(file);
  EXPECT_FALSE(Corvanta::Storage::HasEntry(key));  // the handle's reference was the last
  Corvanta::Storage::StopStorage();
}

TEST(StreamingStateTest, StartedFlagAndQueueAreProcessWide) {
  EXPECT_FALSE(Corvanta::Streaming::IsStreamingStarted());
  EXPECT_EQ(Corvanta::Streaming::GetQueue(), nullptr);
  Corvanta::Streaming::SetStreamingEnabled(true);
  EXPECT_TRUE(Corvanta::Streaming::IsStreamingStarted());
  Corvanta::Streaming::SetStreamingEnabled(false);
  EXPECT_FALSE(Corvanta::Streaming::IsStreamingStarted());
}

}  // namespace
