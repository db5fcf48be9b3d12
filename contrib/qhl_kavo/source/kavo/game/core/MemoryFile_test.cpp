/*
 * Exercises files held in memory, a proxy that narrows a file tree to one directory and a set of
 * access flags, and the walk that makes files of an asynchronous tree resident. The proxy is tried
 * over a real directory and over FakeAsyncTree. The fake records the requests that reach it, so a
 * test can tell which paths the code above it asked for and in what order.
 */
#include "kavo/MemoryFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kavo/File.h"
#include "kavo/ProxyFileTree.h"
#include "kavo/testsupport/TempDir.h"

namespace kavo {
namespace {

TEST(MemoryFileTest, FixedFileWritesInPlaceOnly) {
  uint8_t buf[10] = {};
  Corvanta::Lock::RefPtr<MemoryFile> f(new MemoryFile(buf, sizeof buf));
  EXPECT_TRUE(f->IsWritable());
  size_t n = 10;
  EXPECT_EQ(f->Write("0123456789", n), E_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 10), "0123456789");
  int64_t off = 0;
  // Back to the start, so that 11 bytes exceed the size by exactly one. The refused write must
  // leave the size at 10.
  f->Seek(off, 0);
  n = 11;
  EXPECT_EQ(f->Write("0123456789a", n), E_INSUFFICIENT_CAPACITY);
  EXPECT_EQ(f->Size(), 10u);
}

TEST(MemoryFileTest, ReadOnlyRefusesWrites) {
  const char text[] = "abc";
  Corvanta::Lock::RefPtr<MemoryFile> f(new MemoryFile(text, 3, true));
  EXPECT_FALSE(f->IsWritable());
  size_t n = 1;
  EXPECT_EQ(f->Write("x", n), E_INVALID_ARGUMENT);
  char out[8];
  n = sizeof out;
  EXPECT_EQ(f->Read(out, n), E_SUCCESS);
  EXPECT_EQ(std::string(out, n), "abc");
  int64_t off = 100;
  EXPECT_EQ(f->Seek(off, 0), E_SUCCESS);  // past the end is allowed
  // Nothing is left to read at position 100 of 3 bytes, which is reported as success with a count
  // of 0.
  n = sizeof out;
  EXPECT_EQ(f->Read(out, n), E_SUCCESS);
  EXPECT_EQ(n, 0u);
  FileInfo info;
  EXPECT_EQ(f->GetInfo(info), E_SUCCESS);
  EXPECT_EQ(info.flags, FI_SIZE_VALID);
  EXPECT_EQ(info.size, 3u);
}

TEST(MemoryFileTest, GrowingFileZeroFillsTheGap) {
  Corvanta::Lock::RefPtr<MemoryFile> f(new MemoryFile);
  size_t n = 3;
  EXPECT_EQ(f->Write("abc", n), E_SUCCESS);
  // Leaves a gap from 3 to 99. The next write ends at 100 + 5 = 105, and the gap must read as
  // zeros.
  int64_t off = 100;
  EXPECT_EQ(f->Seek(off, 0), E_SUCCESS);
  n = 5;
  EXPECT_EQ(f->Write("vwxyz", n), E_SUCCESS);
  EXPECT_EQ(f->Size(), 105u);
  std::vector<uint8_t> expect(105, 0);
  std::memcpy(expect.data(), "abc", 3);
  std::memcpy(expect.data() + 100, "vwxyz", 5);
  EXPECT_EQ(std::vector<uint8_t>(f->Data(), f->Data() + f->Size()), expect);
  // A zero length returns before the pointer is used, so null is accepted.
  n = 0;
  EXPECT_EQ(f->Write(nullptr, n), E_SUCCESS);
}

TEST(MemoryFileTest, RelativeSeeksClampAtZero) {
  Corvanta::Lock::RefPtr<MemoryFile> f(new MemoryFile);
  size_t n = 30;
  f->Write(std::string(30, 'x').data(), n);
  int64_t off = 20;
  f->Seek(off, 0);
  // 20 - 50 is below the start, so the position becomes 0 and off is changed to report it.
  off = -50;
  EXPECT_EQ(f->Seek(off, 1), E_SUCCESS);
  EXPECT_EQ(off, 0);
  EXPECT_EQ(f->Tell(), 0u);
  // Counted from the end: 30 - 10 = 20.
  off = -10;
  EXPECT_EQ(f->Seek(off, 2), E_SUCCESS);
  EXPECT_EQ(off, 20);
  EXPECT_EQ(f->Seek(off, 3), E_INVALID_ARGUMENT);
}

TEST(ProxyFileTreeTest, AccessFlagsLimitTheWrappedTree) {
  test::TempDir dir;
  dir.MakeDir("base");
  dir.WriteFile("base/f", "data");
  Corvanta::Lock::RefPtr<IFileTree> tree;
  ASSERT_EQ(FileTree::Create(tree, {dir.path().c_str(), false}), E_SUCCESS);
  Corvanta::Lock::RefPtr<IFileTree> ro(new ProxyFileTree(tree, Path("base"), SUBTREE_READ));
  EXPECT_FALSE(ro->IsWritable());
  EXPECT_EQ(ro->DeleteFile(Path("f")), E_ACCESS_DENIED);
  EXPECT_EQ(ro->Rename(Path("f"), Path("g")), E_ACCESS_DENIED);
  Corvanta::Lock::RefPtr<IFile> f;
  ASSERT_EQ(ro->OpenFile(f, Path("f"), OPEN_READ_WRITE), E_SUCCESS);  // 3 & 1: opened for reading
  // The handle was opened for reading in spite of the request, so the refusal comes from the file
  // and differs from the proxy's E_ACCESS_DENIED.
  size_t n = 1;
  EXPECT_EQ(f->Write("x", n), E_IO_ERROR);
  f->Close();
  EXPECT_EQ(ro->OpenFile(f, Path("new"), OPEN_WRITE | OPEN_CREATE), E_NOT_FOUND);  // create dropped
  char buf[8];
  n = sizeof buf;
  EXPECT_EQ(ro->ReadFile(Path("f"), buf, n), E_SUCCESS);
  EXPECT_EQ(std::string(buf, n), "data");
  EXPECT_EQ(ro->OpenFileByName(f, "f", OPEN_READ), E_SUCCESS);
  f->Close();

  Corvanta::Lock::RefPtr<IFileTree> rw(new ProxyFileTree(tree, Path("base"), SUBTREE_READ | SUBTREE_WRITE));
  // Both names are taken relative to the proxy's base, so the file ends up as base/g of the
  // wrapped tree.
  EXPECT_EQ(rw->Rename(Path("f"), Path("g")), E_SUCCESS);
  EXPECT_EQ(dir.ReadFile("base/g"), "data");
  EXPECT_EQ(rw->DeleteFile(Path("g")), E_SUCCESS);
  FileInfo info;
  // The empty path stands for the base itself, which is a directory.
  EXPECT_EQ(rw->GetInfo(info, Path("")), E_SUCCESS);
  EXPECT_TRUE(info.isDirectory);
}

TEST(ProxyFileTreeTest, MemoryTreesCannotOpenByName) {
  // Leaves OpenFileByName alone, so the result checked below comes from MemoryFileTree.
  struct Empty : MemoryFileTree {
    bool IsWritable() override { return false; }
    Error OpenFile(Corvanta::Lock::RefPtr<IFile>&, const Path&, uint32_t) override { return E_NOT_FOUND; }
    Error List(Corvanta::Lock::RefPtr<IFileIterator>&, const Path&, uint32_t) override { return E_NOT_FOUND; }
    Error DeleteFile(const Path&) override { return E_ACCESS_DENIED; }
    Error DeleteDirectory(const Path&) override { return E_ACCESS_DENIED; }
    Error Rename(const Path&, const Path&) override { return E_ACCESS_DENIED; }
  };
  Corvanta::Lock::RefPtr<IFileTree> t(new Empty);
  Corvanta::Lock::RefPtr<IFile> f;
  EXPECT_EQ(t->OpenFileByName(f, "x", OPEN_READ), E_INVALID_ARGUMENT);
}

// An asynchronous tree of named files (directories end with "/") that records
// which files were asked to become resident.
class FakeAsyncTree : public IAsyncFileTree {
 public:
  // The map keeps names sorted, so List returns children in that order and the expected contents
  // of madeResident depend on it.
  std::map<std::string, bool> entries;  // name -> directory
  std::vector<std::string> madeResident;
  // The one path for which MakeFileResident answers E_ASYNC.
  std::string asyncFile;
  // Counts requests for the tree as a whole, which name no path and so do not appear in
  // madeResident.
  int wholeTree = 0;

  bool IsWritable() override { return false; }
  Error OpenAsyncFile(Corvanta::Lock::RefPtr<IAsyncFile>&, const Path&, uint32_t) override {
    return E_UNSUPPORTED_QUERY_TYPE;
  }
  // Looks up the exact text of the path, so a directory stored as "d/" is not found as "d".
  Error GetInfo(FileInfo& info, const Path& path) override {
    auto it = entries.find(path.ToString());
    if (it == entries.end()) return E_NOT_FOUND;
    info.isDirectory = it->second;
    return E_SUCCESS;
  }
  // Finds direct children by prefix. For "d/", the name "d/a" leaves "a" and is listed, while
  // "d/sub/" and "d/sub/x" leave a rest with a slash in it and are skipped. Directories stored
  // with their closing slash are therefore not listed.
  Error List(Corvanta::Lock::RefPtr<IFileIterator>& out, const Path& path, uint32_t) override {
    std::vector<std::pair<std::string, bool>> children;
    std::string prefix = path.ToString();
    for (const auto& [name, isDir] : entries) {
      // The size test drops the directory's own entry, which would otherwise leave an empty name.
      if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix)) continue;
      std::string rest = name.substr(prefix.size());
      if (rest.find('/') == std::string::npos) children.push_back({rest, isDir});
    }
    out = Corvanta::Lock::RefPtr<IFileIterator>(new Iterator(std::move(children)));
    return E_SUCCESS;
  }
  Error DeleteFile(const Path&) override { return E_ACCESS_DENIED; }
  Error DeleteDirectory(const Path&) override { return E_ACCESS_DENIED; }
  Error Rename(const Path&, const Path&) override { return E_ACCESS_DENIED; }
  // Declaring this overload hides the inherited ones of the same name, and the using-declaration
  // below brings back the one that takes a path, which the tests call.
  Error MakeResident(AsyncToken&) override {
    ++wholeTree;
    return E_SUCCESS;
  }
  using IAsyncFileTree::MakeResident;
  Error MakeFileResident(AsyncToken&, const Path& path) override {
    madeResident.push_back(path.ToString());
    return path.ToString() == asyncFile ? E_ASYNC : E_SUCCESS;
  }

 private:
  // Owns its list of children, so later changes to entries do not affect a walk in progress. The
  // index is not checked, so the name and kind may be asked for only while IsEnd is false.
  struct Iterator : IFileIterator {
    explicit Iterator(std::vector<std::pair<std::string, bool>> c) : children(std::move(c)) {}
    std::vector<std::pair<std::string, bool>> children;
    size_t at = 0;
    bool IsEnd() override { return at >= children.size(); }
    Error GetName(Path& name) override {
      name = Path(PathComponent(children[at].first.c_str()));
      return E_SUCCESS;
    }
    bool IsDirectory() override { return children[at].second; }
    bool IsDeleted() override { return false; }
    Error GetInfo(FileInfo&) override { return E_SUCCESS; }
    Error GetError() override { return E_SUCCESS; }
    Error Next() override {
      ++at;
      return E_SUCCESS;
    }
  };
};

AsyncToken& SomeToken() {
  // The fake never looks inside the token; any address serves.
  static uint64_t storage[8];
  return *reinterpret_cast<AsyncToken*>(storage);
}

// One file answering E_ASYNC makes the whole call answer E_ASYNC but does not stop the walk: d/c
// is still requested after d/b. Files below d/sub/ are not requested.
TEST(AsyncFileTreeTest, MakeResidentWalksDirectFilesOnce) {
  Corvanta::Lock::RefPtr<FakeAsyncTree> tree(new FakeAsyncTree);
  tree->entries = {{"d/", true}, {"d/a", false}, {"d/b", false}, {"d/c", false}, {"d/sub/", true}, {"d/sub/x", false}};
  tree->asyncFile = "d/b";
  EXPECT_EQ(tree->MakeResident(SomeToken(), Path("d/")), E_ASYNC);
  EXPECT_EQ(tree->madeResident, (std::vector<std::string>{"d/a", "d/b", "d/c"}));
  tree->madeResident.clear();
  tree->asyncFile.clear();
  // The path of a file requests that file alone.
  EXPECT_EQ(tree->MakeResident(SomeToken(), Path("d/a")), E_SUCCESS);
  EXPECT_EQ(tree->madeResident, (std::vector<std::string>{"d/a"}));
  EXPECT_EQ(tree->MakeResident(SomeToken(), Path("none")), E_NOT_FOUND);
}

TEST(AsyncFileTreeTest, ProxyForwardsUnderItsBase) {
  Corvanta::Lock::RefPtr<FakeAsyncTree> tree(new FakeAsyncTree);
  tree->entries = {{"d/", true}, {"d/a", false}, {"d/sub/", true}};
  Corvanta::Lock::RefPtr<IAsyncFileTree> sub;
  ASSERT_EQ(tree->OpenAsyncSubtree(sub, Path("d/"), SUBTREE_READ), E_SUCCESS);
  // The name is relative to the subtree, so it must reach the wrapped tree as d/a.
  EXPECT_EQ(sub->MakeFileResident(SomeToken(), Path("a")), E_SUCCESS);
  EXPECT_EQ(tree->madeResident, (std::vector<std::string>{"d/a"}));
  EXPECT_EQ(sub->MakeResident(SomeToken()), E_SUCCESS);
  EXPECT_EQ(tree->wholeTree, 1);  // the whole wrapped tree, not only d/
  // The failed open must leave sub holding the earlier proxy, because the next line still uses it.
  EXPECT_EQ(tree->OpenAsyncSubtree(sub, Path("d/a"), SUBTREE_READ), E_NOT_DIRECTORY);
  EXPECT_EQ(sub->DeleteFile(Path("a")), E_ACCESS_DENIED);
}

}  // namespace
}  // namespace kavo
