#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "archive/api/ArchiveOpen.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/testsupport/ArchiveBuilder.h"
#include "archive/testsupport/ErrorText.h"
#include "base/file/testsupport/ScratchFolder.h"

namespace archive_api_testing {

// Content that compresses (text-like runs) or does not (random bytes).
inline std::string Content(size_t size, uint32_t seed, bool compressible) {
  std::mt19937 random(seed);
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i)
    text[i] = compressible ? static_cast<char>('a' + (i / 7 + seed) % 5) : static_cast<char>(random());
  return text;
}

// Names each ended by CR LF, as a listfile holds them.
inline std::string ListfileText(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += name + "\r\n";
  return text;
}

// The files of a layout plus "(listfile)" naming them (or `listed` when given).
inline archive_testing::ArchiveLayout WithListfile(std::vector<archive_testing::BuilderFile> files,
                                                   const std::vector<std::string>* listed = nullptr) {
  archive_testing::ArchiveLayout layout;
  layout.hashCount = 64;
  std::vector<std::string> names;
  for (const auto& file : files) names.push_back(file.name);
  files.push_back({"(listfile)", ListfileText(listed != nullptr ? *listed : names)});
  layout.files = std::move(files);
  return layout;
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SFileSetRepairDisabled(true);
    archive_testing::ClearErrorChain();
  }
  void TearDown() override {
    for (ArchiveHandle handle : opened_) SFileCloseArchive(handle);
    SFileSetRepairDisabled(false);
    SFileSetBasePath("");
  }

  std::string WriteArchive(const std::string& name, const archive_testing::ArchiveLayout& layout) {
    return folder_.Write(name, archive_testing::BuildArchive(layout).bytes);
  }
  // Opens and remembers the handle for closing at the end.
  ArchiveHandle Open(const std::string& path, uint32_t priority = 1, uint32_t flags = 0) {
    ArchiveHandle handle = 0;
    EXPECT_TRUE(SFileOpenArchive(path.c_str(), priority, flags, &handle)) << path;
    if (handle != 0) opened_.push_back(handle);
    return handle;
  }
  void Forget(ArchiveHandle handle) { std::erase(opened_, handle); }

  Corvanta::File::testing::ScratchFolder folder_;
  std::vector<ArchiveHandle> opened_;
};

}  // namespace archive_api_testing
