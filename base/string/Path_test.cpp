/*
 * Runs the path functions on tables of cases, then the root registry and the bundle lookup. The
 * expected texts fix which separator style wins, where a full buffer is cut and what null or empty
 * input gives; some checks compare pointers, to show that a result lies inside the caller's text.
 * Registered roots and the main bundle path outlive a single test, so the tests that set them must
 * mind what else runs in the process.
 */
#include "base/string/Path.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/string/BundlePath.h"
#include "base/string/RootPool.h"
#include "platform/bundle/Bundle.h"

namespace Corvanta::Path {
namespace {

// The first separator of the joined text decides the style, even against the relative part's own.
// A null or empty base adds no separator, while a null relative part still leaves the base with
// one. At size 7 "/abc" and "def" keep 6 characters, "/abc/d".
TEST(Path, CombineJoinsInTheFirstSeparatorsStyle) {
  struct {
    const char* base;
    const char* relative;
    size_t size;
    const char* result;
  } cases[] = {
      {"C:\\a", "/b/c", 64, "C:\\a\\b\\c"},
      {"/a/", "b", 64, "/a/b"},
      {"/a", "//b\\c", 64, "/a/b/c"},
      {nullptr, "/b", 64, "b"},
      {"", "b", 64, "b"},
      {"/a", nullptr, 64, "/a/"},
      {"/abc", "def", 7, "/abc/d"},
  };
  for (const auto& c : cases) {
    char buffer[72];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(Combine(buffer, c.size, c.base, c.relative), buffer);
    EXPECT_STREQ(buffer, c.result) << (c.base ? c.base : "(null)");
    // The first byte past the given size must keep its fill; the buffer is larger than the largest
    // size, 64, so this index is valid.
    EXPECT_EQ(buffer[c.size], '#');
  }
  EXPECT_EQ(Combine(nullptr, 10, "a", "b"), nullptr);
}

TEST(Path, JoinKeepsBothPartsWhole) {
  const std::string longName(2000, 'n');
  struct {
    std::string folder;
    std::string name;
    std::string result;
  } cases[] = {
      {"/a", "b", "/a/b"},
      {"/a/", "b", "/a/b"},                // no second separator
      {"/a", "//b", "/a/b"},               // nor the name's own
      {"/", "b", "/b"},                    // the root
      {"", "/b", "/b"},                    // no folder: the name as it is
      {"/a", "", "/a/"},                   // a folder's path
      {"a\\b", "c\\d", "a\\b/c\\d"},       // a backslash is no separator
      {"/a", longName, "/a/" + longName},  // never cut
  };
  for (const auto& c : cases) {
    // Only the start of the name is printed, to keep the 2000-character case from flooding a
    // failure message.
    EXPECT_EQ(Join(c.folder, c.name), c.result) << c.folder << " + " << c.name.substr(0, 20);
  }
}

TEST(Path, SplitAtTheLastSeparator) {
  struct {
    const char* path;
    const char* directory;
    const char* file;
  } cases[] = {
      {"/x/y.txt", "/x/", "y.txt"}, {"y.txt", "", "y.txt"}, {"a\\b/c", "a\\b/", "c"},
      {"/x/", "/x/", ""},           {nullptr, "", ""},
  };
  for (const auto& c : cases) {
    char directory[16], file[16];
    Split(c.path, directory, sizeof directory, file, sizeof file);
    EXPECT_STREQ(directory, c.directory);
    EXPECT_STREQ(file, c.file);
  }
  char small[4];
  // Three characters of "/abc/" fit beside the terminator, and the null file name output is
  // skipped.
  Split("/abc/def", small, sizeof small, nullptr, 0);
  EXPECT_STREQ(small, "/ab");
}

// "/a\" ends in the other style, so its last character is replaced rather than followed by
// another. "abc" at size 4 is full and gives up its 'c'; at size 1 a separator and terminator
// cannot fit, so the text stays as it is.
TEST(Path, TrailingSeparators) {
  struct {
    const char* path;
    size_t size;
    char separator;
    const char* result;
  } cases[] = {
      {"a\\b", 16, 0, "a\\b\\"}, {"/a\\", 16, 0, "/a/"}, {"ab", 16, 0, "ab/"}, {"a/", 16, '/', "a/"},
      {"abc", 4, '/', "ab/"},    {"abc", 1, '/', "abc"}, {"", 16, 0, "/"},
  };
  for (const auto& c : cases) {
    char buffer[16];
    // Copies the whole text whatever the case's size says; the size limits only the tested call.
    std::strcpy(buffer, c.path);
    AddTrailingSeparator(buffer, c.size, c.separator);
    EXPECT_STREQ(buffer, c.result) << c.path;
  }
  char path[] = "/a/b/";
  EXPECT_EQ(StripTrailingSeparator(path), 5u);
  EXPECT_STREQ(path, "/a/b");
  // With nothing left to strip the text stays, and the result is its current length, 4.
  EXPECT_EQ(StripTrailingSeparator(path), 4u);
  EXPECT_STREQ(path, "/a/b");
  EXPECT_EQ(StripTrailingSeparator(nullptr), 0u);
}

TEST(Path, SeparatorRewrites) {
  char buffer[16];
  EXPECT_STREQ(ToForwardSlashes("a\\b\\c", buffer, sizeof buffer), "a/b/c");
  // Size 3 holds two characters, so the cut falls right after the converted separator.
  EXPECT_STREQ(MakeForwardSlashes("x\\y", buffer, 3), "x/");
  EXPECT_STREQ(ToForwardSlashes(nullptr, buffer, sizeof buffer), "");
  EXPECT_STREQ(NormalizeSeparators("a/b\\c", buffer, sizeof buffer), "a/b/c");
  EXPECT_STREQ(NormalizeSeparators("a\\b/c", buffer, sizeof buffer), "a\\b\\c");
  EXPECT_STREQ(NormalizeSeparators("abcdef", buffer, 4), "abc");
  EXPECT_STREQ(NormalizeSeparators("abc", buffer, 1), "");
  EXPECT_EQ(NormalizeSeparators("abc", nullptr, 4), nullptr);
  EXPECT_EQ(GetSeparatorStyle("c:\\x/y"), '\\');
  EXPECT_EQ(GetSeparatorStyle("plain"), '/');
  EXPECT_EQ(GetSeparatorStyle(nullptr), '/');
}

// Only the last dot of the last element counts: "c.tar.gz" gives "gz", and the dot in the folder
// of "/a.b/c" gives nothing. A leading dot counts too, so ".profile" has the extension "profile".
TEST(Path, ExtensionsAndFileNames) {
  struct {
    const char* path;
    const char* extension;
    const char* fileName;
  } cases[] = {
      {"/a.b/c", "", "c"}, {"c.tar.gz", "gz", "c.tar.gz"},      {"x\\y.txt", "txt", "y.txt"},
      {"dir/", "", ""},    {".profile", "profile", ".profile"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(GetExtension(c.path), c.extension) << c.path;
    EXPECT_STREQ(GetFileName(c.path), c.fileName) << c.path;
  }
  const char* p = "/a.b/c";
  // Compares addresses: without an extension the result is the path's own terminator, not a
  // separate empty text.
  EXPECT_EQ(GetExtension(p), p + std::strlen(p));
  const char* q = "n.ext";
  EXPECT_EQ(FindExtension(q), q + 1);
  EXPECT_EQ(GetExtensionAt(q, 1), q + 2);
  EXPECT_STREQ(GetExtension(nullptr), "");
  EXPECT_STREQ(GetFileName(nullptr), "");
}

TEST(Path, InvalidCharacters) {
  for (char c : std::string("*/:><|?\"")) {
    std::string name = std::string("name") + c;
    EXPECT_TRUE(HasInvalidCharacters(name.c_str())) << c;
  }
  EXPECT_FALSE(HasInvalidCharacters("plain name-1.txt"));
  // A backslash is accepted although the path functions take it as a separator.
  EXPECT_FALSE(HasInvalidCharacters("back\\slash"));
  EXPECT_FALSE(HasInvalidCharacters(nullptr));
}

TEST(Path, RegisterRootKeepsThePrefixOfAMatchingTail) {
  char cwd[512];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string path = std::string(cwd) + "/src/base/File.cpp";
  // The tail matches the end of the path, so what stands before it, the working folder and its
  // '/', becomes the root.
  RegisterRoot("SRC\\base\\file.cpp", path.c_str());  // case and separators differ
  RegisterRoot("other/tail.cpp", path.c_str());       // not the path's end: ignored
  const char* roots = GetRegisteredRoots();
  // Expects this root to come first in the list, so no other may have been registered earlier in
  // the process.
  EXPECT_EQ(std::string(roots), std::string(cwd) + "/");
  // The roots lie one after another, each with its terminator, and an empty one ends the list; a
  // second terminator here shows that the other call added nothing.
  EXPECT_EQ(roots[std::strlen(roots) + 1], '\0');
}

TEST(BundlePath, AgreesWithThePlatformsMainBundle) {
  char buffer[1024];
  // Outside a bundle, as tests run: the executable's own folder.
  ASSERT_TRUE(System::GetBundlePath(buffer, sizeof buffer));
  const std::string executable = platform::bundle::ExecutablePath();
  EXPECT_EQ(std::string(buffer), executable.substr(0, executable.find_last_of('/')));
  // A main bundle set for the program is the answer here too.
  platform::bundle::SetMainBundlePath("/opt/Set Elsewhere.app");
  ASSERT_TRUE(System::GetBundlePath(buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "/opt/Set Elsewhere.app");
  // The setting is shared by the whole process, so the path set above must not stay for tests that
  // run later.
  platform::bundle::SetMainBundlePath("");
}

// With nested bundles the inner one, closest to the executable, is the answer. Without a bundle it
// is the executable's folder, with no separator at its end.
TEST(BundlePath, NearestBundleAboveTheExecutable) {
  struct {
    const char* executable;
    const char* bundle;
  } cases[] = {
      {"/opt/Quill Setup.app/Contents/MacOS/setup", "/opt/Quill Setup.app"},
      {"/x/Outer.app/Contents/Inner.app/Contents/MacOS/tool", "/x/Outer.app/Contents/Inner.app"},
      {"/usr/local/bin/tool", "/usr/local/bin"},
  };
  for (const auto& c : cases) {
    char buffer[128];
    ASSERT_TRUE(System::GetBundlePathFor(c.executable, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, c.bundle);
  }
  char buffer[8];
  EXPECT_FALSE(System::GetBundlePathFor("/a/b", buffer, 0));
  EXPECT_FALSE(System::GetBundlePath(nullptr, 10));

  char app[1024];
  ASSERT_TRUE(System::GetApplicationDirectory(app, sizeof app));
  size_t n = std::strlen(app);
  // Must hold before the next check, which would otherwise index in front of the buffer.
  ASSERT_GT(n, 0u);
  EXPECT_EQ(app[n - 1], '/');
}

}  // namespace
}  // namespace Corvanta::Path
