/*
 * Tests VFSFileTree against a real container store in a temporary directory. Store encodes plain
 * bytes into container files and keeps the plain copy, Tables turns spans of them into manifest
 * bytes, and the fixture builds from both one manifest that most tests share. Expected contents
 * are cut from the kept plain bytes with Slice, so each read is compared with data that never went
 * through the tree. The later tests build their own manifests for the handler path, for a large
 * number of files and for a container file that has to be rebuilt from a patch.
 */
#include "kavo/vfs/VFSFileTree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kavo/FileOptions.h"
#include "kavo/MD5Util.h"
#include "kavo/async/AsyncControl.h"
#include "kavo/async/AsyncToken.h"
#include "kavo/client_handler/MemoryHandler.h"
#include "kavo/container/ContainerHandler.h"
#include "kavo/encoding/Encoder.h"
#include "kavo/game/encoding/testsupport/KvbeBuilder.h"
#include "kavo/game/patch/testsupport/PatchBuilders.h"
#include "kavo/game/vfs/VFSFile.h"
#include "kavo/game/vfs/testsupport/ManifestBuilder.h"
#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/TempDir.h"

namespace kavo {
namespace {

using Corvanta::Lock::RefPtr;
using test::Dir;
using test::Leaf;
using test::Put;
using testing::Bytes;

// Container files as encoded objects in a real local container.
struct Store {
  // eSize is the length of the stored, encoded form; plain holds the decoded bytes that spans
  // refer to and tests compare with.
  struct CFile {
    Key eKey;
    uint32_t eSize = 0;
    Bytes plain;
  };

  test::TempDir dir;
  ContainerHandler* handler = nullptr;

  Store() {
    dir.MakeDir("data");
    ContainerHandlerParams p;
    p.path = dir / "data";
    Error e = E_SUCCESS;
    // The error is not looked at here; the fixture's SetUp stops on a null handler instead.
    handler = CreateContainerHandler(p, &e);
  }
  // The body runs before the members are destroyed, so the handler lets go of its files before dir
  // goes away.
  ~Store() {
    if (handler) handler->Release();
  }

  // Stored in blocks of 4 KiB, every other one compressed.
  CFile Add(const Bytes& plain) {
    std::vector<testing::Block> blocks;
    // 5000 bytes give two blocks, 4096 plain and 904 compressed. The blocks.empty() test lets
    // empty input still produce one block.
    for (size_t at = 0, i = 0; at < plain.size() || blocks.empty(); at += 4096, ++i) {
      const Bytes part = plain.substr(std::min(at, plain.size()), 4096);
      blocks.push_back({i % 2 ? testing::BlockZ(part) : testing::BlockN(part), uint32_t(part.size())});
    }
    const Bytes encoded = testing::ObjectWithTable(blocks);
    CFile c{testing::EKeyOf(encoded), uint32_t(encoded.size()), plain};
    QueryParams q;
    // One query both reserves the key, with room for maxSize bytes, and writes the encoding.
    // QueryParams::data serves reads too and so is not const, hence the cast.
    q.kind = QA_ALLOC_KEY | QA_WRITE_DATA;
    q.key = c.eKey;
    q.maxSize = encoded.size();
    q.span = {0, encoded.size()};
    q.data = const_cast<char*>(encoded.data());
    EXPECT_EQ(handler->Query(q).error, E_SUCCESS);
    return c;
  }
};

// Writes the container-file table and file entries of a manifest.
struct Tables {
  // Add the container files before the first call of File: spans are written with the offset width
  // that fits the table at that moment, and a later change of width would leave mixed entries.
  std::vector<Store::CFile> containers;
  std::vector<uint8_t> files;

  // A container record takes 9 + 4 + 4 = 17 bytes. Up to 15 records make 255 bytes and offsets of
  // one byte; the 16th makes 272 and needs two.
  uint32_t Width() const { return containers.size() * 17 < 256 ? 1 : 2; }
  // Spans name a container file by its byte offset in the table, not by its index: number 3 is at
  // 51.
  uint32_t ContainerOffset(size_t i) const { return uint32_t(17 * i); }
  struct SpanRef {
    uint32_t offset, size;
    size_t container;
  };
  // Appends a file entry, a count byte followed by offset, size and container offset for each
  // span, and returns where it starts, which is the value a leaf holds. With one-byte offsets
  // three spans take 1 + 3 * 9 = 28 bytes. The count must stay below 0xff, the mark Deleted
  // writes.
  uint32_t File(const std::vector<SpanRef>& spans) {
    const uint32_t at = uint32_t(files.size());
    files.push_back(uint8_t(spans.size()));
    for (const SpanRef& s : spans) {
      Put(files, s.offset, 4);
      Put(files, s.size, 4);
      Put(files, ContainerOffset(s.container), int(Width()));
    }
    return at;
  }
  uint32_t Deleted() {
    files.push_back(0xff);
    return uint32_t(files.size() - 1);
  }
  std::vector<uint8_t> Build(const test::Node& root) const {
    test::Manifest m;
    m.paths = root.Encode();
    m.files = files;
    for (const Store::CFile& c : containers) {
      // Just the first 9 bytes of the key go into the record, so reads through the tree find their
      // objects by a shortened key.
      m.containers.insert(m.containers.end(), c.eKey.bytes, c.eKey.bytes + 9);
      Put(m.containers, c.eSize, 4);
      Put(m.containers, c.plain.size(), 4);
    }
    return m.Build();
  }
  // The bytes a span should yield, taken from the plain copy and not from the store.
  Bytes Slice(size_t container, size_t offset, size_t size) const {
    return containers[container].plain.substr(offset, size);
  }
};

class VFSFileTreeTest : public ::testing::Test {
 protected:
  // Order matters: the inner manifest refers to container file 2, is then stored as container file
  // 3, and only after that are the file entries of the outer manifest written.
  void SetUp() override {
    ASSERT_NE(store_.handler, nullptr);
    // 0: 5000 bytes, 1: 3000 bytes, 2: 100 bytes, 3: a manifest of its own.
    t_.containers.push_back(store_.Add(testing::RandomBytes(5000, 1)));
    t_.containers.push_back(store_.Add(testing::CompressibleBytes(3000, 2)));
    t_.containers.push_back(store_.Add(testing::RandomBytes(100, 3)));
    Tables inner;
    // The inner manifest has a table of its own, where outer container file 2 is number 0. Its
    // inside.txt is therefore bytes 10 to 29 of that container file.
    inner.containers = {t_.containers[2]};
    const uint32_t inside = inner.File({{10, 20, 0}});
    const std::vector<uint8_t> sub = inner.Build(Dir({}, {Leaf({"inside.txt"}, inside)}));
    t_.containers.push_back(store_.Add(Bytes(sub.begin(), sub.end())));

    const uint32_t whole = t_.File({{0, 5000, 0}});
    const uint32_t within = t_.File({{100, 50, 1}});
    // Three spans out of order and from different container files, 10 + 20 + 30 = 60 bytes in all.
    const uint32_t three = t_.File({{0, 10, 2}, {1000, 20, 0}, {200, 30, 1}});
    // 2990 + 20 = 3010 lies 10 bytes past the end of the 3000-byte container file.
    const uint32_t past = t_.File({{2990, 20, 1}});
    const uint32_t gone = t_.Deleted();
    const uint32_t x = t_.File({{0, 100, 2}});
    const uint32_t y = t_.File({{5, 5, 2}});
    const uint32_t own = t_.File({{7, 3, 2}});
    const uint32_t f = t_.File({{0, 1, 0}});
    const uint32_t subFile = t_.File({{0, uint32_t(sub.size()), 3}});
    const uint32_t empty = t_.File({});
    // The two directories differ in form: "dir" has the separator in its own node and no file,
    // while "own" has a leaf with an empty name, its own file, next to "/f".
    manifest_ = t_.Build(Dir(
        {}, {Leaf({"a.txt"}, whole), Leaf({"inner.bin"}, within), Leaf({"three"}, three), Leaf({"short"}, past),
             Leaf({"gone"}, gone), Dir({"dir", ""}, {Leaf({"x"}, x), Leaf({"y"}, y)}),
             Dir({"own"}, {Leaf({}, own), Leaf({"", "f"}, f)}), Leaf({"sub.kvfs"}, subFile), Leaf({"empty"}, empty)}));
  }

  // Gives each test a fresh tree over the same manifest and store. Traversal is off unless asked
  // for, so that its refusal can be tested too.
  RefPtr<VFSFileTree> Tree(bool traversal = false) {
    VFSFileTreeParams p;
    p.data = manifest_;
    p.handler = store_.handler;
    p.allowTraversal = traversal;
    p.asyncControl = control_.get();
    RefPtr<VFSFileTree> tree;
    EXPECT_EQ(VFSFileTree::Create(tree, std::move(p)), E_SUCCESS);
    return tree;
  }

  // Reads with a single call into 64 KiB, more than the files read through it hold; size comes
  // back as the number of bytes read. Without an error pointer a failed read fails the test.
  static Bytes ReadAll(IFile* file, Error* error = nullptr) {
    Bytes out(1 << 16, '\0');
    size_t size = out.size();
    const Error e = file->Read(out.data(), size);
    if (error)
      *error = e;
    else
      EXPECT_EQ(e, E_SUCCESS);
    out.resize(size);
    return out;
  }

  // Runs before the fixture's members are destroyed, so the control is shut down while the store
  // still exists.
  void TearDown() override { control_->Shutdown(true); }

  std::shared_ptr<AsyncControl> control_ = AsyncControl::Create();
  Store store_;
  Tables t_;
  std::vector<uint8_t> manifest_;
};

TEST_F(VFSFileTreeTest, FilesReadTheirSpansOfContainerFiles) {
  // Traversal is needed for the last case, the one path that goes on past a colon.
  RefPtr<VFSFileTree> tree = Tree(true);
  ASSERT_TRUE(tree);
  const struct {
    const char* path;
    Bytes expected;
  } cases[] = {
      {"a.txt", t_.Slice(0, 0, 5000)},
      {"inner.bin", t_.Slice(1, 100, 50)},  // one span starting inside its container file
      {"three", t_.Slice(2, 0, 10) + t_.Slice(0, 1000, 20) + t_.Slice(1, 200, 30)},
      {"dir/x", t_.Slice(2, 0, 100)},
      {"dir/y", t_.Slice(2, 5, 5)},
      {"own", t_.Slice(2, 7, 3)},  // the directory's own file
      {"own/f", t_.Slice(0, 0, 1)},
      {"sub.kvfs:inside.txt", t_.Slice(2, 10, 20)},
  };
  for (const auto& c : cases) {
    // The cases reach both kinds of file: "a.txt" and "dir/x" cover whole container files and open
    // as VFSCFile, while "inner.bin" and "three" go through VFSFile.
    SCOPED_TRACE(c.path);
    RefPtr<IFile> file;
    ASSERT_EQ(tree->OpenFile(file, Path(c.path), OPEN_READ), E_SUCCESS);
    EXPECT_TRUE(ReadAll(file.Get()) == c.expected) << "expected " << c.expected.size() << " bytes";
    FileInfo info;
    ASSERT_EQ(file->GetInfo(info), E_SUCCESS);
    EXPECT_EQ(info.size, c.expected.size());
    FileInfo byPath;
    ASSERT_EQ(tree->GetInfo(byPath, Path(c.path)), E_SUCCESS);
    // GetInfo by path sees the inner node, but the opened file above was the entry stored at that
    // node, with its 3 bytes.
    if (std::string(c.path) == "own") {
      EXPECT_TRUE(byPath.isDirectory) << "by path a directory, opened its own file";
    } else {
      EXPECT_EQ(byPath.size, c.expected.size());
      EXPECT_FALSE(byPath.isDirectory);
    }
    EXPECT_TRUE(file->IsResident({0, kSpanToEnd}));
  }
}

TEST_F(VFSFileTreeTest, SpansMapReadsAndSeeks) {
  RefPtr<VFSFileTree> tree = Tree();
  RefPtr<IAsyncFile> opened;
  ASSERT_EQ(tree->OpenAsyncFile(opened, Path("three"), OPEN_READ), E_SUCCESS);
  // The cast holds because "three" has more than one span and so cannot take the whole-container
  // shortcut.
  auto* file = dynamic_cast<VFSFile*>(opened.Get());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Size(), 60u);
  // From 5, a read of 25 takes the last 5 bytes of the first span and the 20 of the second, and so
  // crosses one boundary.
  int64_t at = 5;
  ASSERT_EQ(file->Seek(at, 0), E_SUCCESS);
  char buffer[25];
  size_t size = sizeof buffer;
  ASSERT_EQ(file->Read(buffer, size), E_SUCCESS);
  EXPECT_EQ(Bytes(buffer, size), t_.Slice(2, 5, 5) + t_.Slice(0, 1000, 20));
  // 30 is exactly where the third span starts (10 + 20), so the seek must pick span 2 and not the
  // end of span 1.
  at = 30;
  ASSERT_EQ(file->Seek(at, 0), E_SUCCESS);
  EXPECT_EQ(file->CurrentSpan(), 2u);
  // Counted from the end: 60 - 10 = 50, which Seek writes back into at.
  at = -10;
  ASSERT_EQ(file->Seek(at, 2), E_SUCCESS);
  EXPECT_EQ(at, 50);
  size = sizeof buffer;
  ASSERT_EQ(file->Read(buffer, size), E_SUCCESS);
  // Position 50 is 20 bytes into the third span, which starts at 200 in its container file, hence
  // 220. Only 10 of the 25 bytes asked for are left.
  EXPECT_EQ(Bytes(buffer, size), t_.Slice(1, 220, 10)) << "clipped at the end";
  at = 0;
  EXPECT_EQ(file->Seek(at, 7), E_INVALID_ARGUMENT);

  // Bytes 5 to 54 touch all three spans, so each container file has to answer.
  EXPECT_TRUE(file->IsResident({5, 50}));
  EXPECT_TRUE(file->IsResident({60, 10})) << "nothing left to be missing";

  // A file without spans answers a residency question with none.
  RefPtr<IAsyncFile> empty;
  ASSERT_EQ(tree->OpenAsyncFile(empty, Path("empty"), OPEN_READ), E_SUCCESS);
  FileSpan spans[4];
  FileInfo info;
  info.residentSpans = spans;
  info.residentSpanCapacity = 4;
  ASSERT_EQ(empty->GetInfo(info), E_SUCCESS);
  EXPECT_EQ(info.flags, uint32_t{FI_SIZE_VALID | FI_RESIDENT_SPANS_VALID});
  EXPECT_EQ(info.residentSpanCount, 0u);

  // A span running past its container file's end reads short.
  RefPtr<IAsyncFile> past;
  ASSERT_EQ(tree->OpenAsyncFile(past, Path("short"), OPEN_READ), E_SUCCESS);
  size = 20;
  EXPECT_EQ(past->Read(buffer, size), E_NOT_AVAILABLE);
  // Going back to the start makes the second read independent of where the failed one left the
  // position.
  at = 0;
  ASSERT_EQ(past->Seek(at, 0), E_SUCCESS);
  past->SetOptions(kShortReadOption);
  size = 20;
  // With the option set the same request succeeds with the 10 bytes that exist, 2990 to 2999.
  EXPECT_EQ(past->Read(buffer, size), E_SUCCESS);
  EXPECT_EQ(Bytes(buffer, size), t_.Slice(1, 2990, 10));
}

TEST_F(VFSFileTreeTest, OpeningRefusals) {
  RefPtr<VFSFileTree> tree = Tree();
  const struct {
    const char* path;
    uint32_t mode;
    Error expected;
    const char* message;
  } cases[] = {
      {"a.txt", OPEN_READ_WRITE, E_UNSUPPORTED_QUERY_TYPE, "read/write not supported in VFSFile"},
      {"a.txt", OPEN_WRITE, E_UNSUPPORTED_QUERY_TYPE, "write supported not implemented (yet)"},
      {"a.txt", 0, E_INVALID_ARGUMENT, "invalid flags in Open() call"},
      {"gone", OPEN_READ, E_NOT_FOUND, nullptr},
      {"gone", OPEN_READ | VFSFileTree::kOpenReportDeleted, E_DELETED, nullptr},
      {"dir", OPEN_READ, E_IS_DIRECTORY, nullptr},
      {"dir/", OPEN_READ, E_NOT_FOUND, nullptr},
      {"nothing", OPEN_READ, E_NOT_FOUND, nullptr},
      {"sub.kvfs:inside.txt", OPEN_READ, E_INVALID_ARGUMENT, "traversal not supported by VFSFileTree::Open()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A new capture for each case, so a message logged by an earlier case cannot satisfy this one.
    test::LogCapture log;
    RefPtr<IAsyncFile> file;
    EXPECT_EQ(tree->OpenAsyncFile(file, Path(c.path), c.mode), c.expected);
    // A refused open must leave the output pointer empty.
    EXPECT_FALSE(file);
    if (c.message) {
      EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "VFSFileTree", c.message)) << log.All();
    }
  }
  FileInfo info;
  EXPECT_EQ(tree->GetInfo(info, Path("gone")), E_DELETED);
  ASSERT_EQ(tree->GetInfo(info, Path("dir")), E_SUCCESS);
  EXPECT_TRUE(info.isDirectory);
  RefPtr<IFileTree> sub;
  EXPECT_EQ(tree->OpenSubtree(sub, Path("a.txt"), SUBTREE_READ), E_NOT_FOUND) << "a.txt/ names no directory";
  EXPECT_EQ(tree->OpenSubtree(sub, Path("dir"), SUBTREE_WRITE), E_UNSUPPORTED_QUERY_TYPE);
  ASSERT_EQ(tree->OpenSubtree(sub, Path("dir"), SUBTREE_READ), E_SUCCESS);
  RefPtr<IFile> file;
  ASSERT_EQ(sub->OpenFile(file, Path("y"), OPEN_READ), E_SUCCESS);
  EXPECT_EQ(ReadAll(file.Get()), t_.Slice(2, 5, 5));
  // "file:" opens the tree that file describes.
  RefPtr<IAsyncFileTree> nested;
  // Works on a tree without traversal, because the colon ends the path and OpenAsyncSubtree
  // handles that itself.
  ASSERT_EQ(tree->OpenAsyncSubtree(nested, Path("sub.kvfs:"), SUBTREE_READ), E_SUCCESS);
  ASSERT_EQ(nested->OpenFile(file, Path("inside.txt"), OPEN_READ), E_SUCCESS);
  EXPECT_EQ(ReadAll(file.Get()), t_.Slice(2, 10, 20));
  // The file reads fine, all 60 bytes of it; the refusal comes from the header check when the
  // nested tree is created.
  EXPECT_EQ(tree->OpenAsyncSubtree(nested, Path("three:"), SUBTREE_READ), E_INTERNAL_DATA_ERROR)
      << "a file that is no manifest";
  EXPECT_EQ(tree->DeleteFile(Path("a.txt")), E_UNSUPPORTED_QUERY_TYPE);
  EXPECT_FALSE(tree->IsWritable());
}

// Collects the names of a listing, marking deleted files. Failures come back as a name in angle
// brackets, so a comparison with the expected list fails and shows which step went wrong.
std::vector<std::string> Listed(IFileTree* tree, const char* path, uint32_t flags) {
  RefPtr<IFileIterator> it;
  std::vector<std::string> names;
  if (tree->List(it, Path(path), flags) != E_SUCCESS) return {"<failed>"};
  // The iterator already stands on its first entry, so the name is read before Next. A stored
  // error cannot make this loop endless: IsEnd stays false, but GetName returns the error.
  for (; !it->IsEnd(); it->Next()) {
    Path name;
    if (it->GetName(name) != E_SUCCESS) return {"<error>"};
    names.push_back(name.ToString() + (it->IsDeleted() ? " (deleted)" : ""));
  }
  EXPECT_EQ(it->GetError(), E_SUCCESS);
  return names;
}

TEST_F(VFSFileTreeTest, ListingsFollowTheirFlags) {
  RefPtr<VFSFileTree> tree = Tree();
  using V = std::vector<std::string>;
  // One level deep: "own" is the directory's file and "own/" the directory, while "gone" is left
  // out without kListDeleted.
  EXPECT_EQ(Listed(tree.Get(), "", 0),
            (V{"a.txt", "inner.bin", "three", "short", "dir/", "own", "own/", "sub.kvfs", "empty"}));
  // Skipping directories removes "dir/" and "own/" but keeps "own", which is a file entry.
  EXPECT_EQ(Listed(tree.Get(), "", VFSFileTree::kListSkipDirectories | VFSFileTree::kListDeleted),
            (V{"a.txt", "inner.bin", "three", "short", "gone (deleted)", "own", "sub.kvfs", "empty"}));
  EXPECT_EQ(Listed(tree.Get(), "", VFSFileTree::kListRecursive),
            (V{"a.txt", "inner.bin", "three", "short", "dir/", "dir/x", "dir/y", "own", "own/", "own/f", "sub.kvfs",
               "empty"}));
  // Names are relative to the listed directory, not to the root.
  EXPECT_EQ(Listed(tree.Get(), "dir", 0), (V{"x", "y"}));
  RefPtr<IFileIterator> it;
  EXPECT_EQ(tree->List(it, Path("nothing"), 0), E_NOT_FOUND);
  EXPECT_EQ(tree->List(it, Path("gone"), 0), E_NOT_FOUND);
  ASSERT_EQ(tree->List(it, Path("dir"), 0), E_SUCCESS);
  FileInfo info;
  // Answers for "x", the first entry, without a call of Next. The entry index flag comes from the
  // iterator; GetInfo on the tree sets just the size.
  ASSERT_EQ(it->GetInfo(info), E_SUCCESS);
  EXPECT_EQ(info.size, 100u);
  EXPECT_EQ(info.flags, uint32_t{FI_SIZE_VALID | FI_ENTRY_INDEX_VALID});
  while (!it->IsEnd()) it->Next();
  EXPECT_EQ(it->GetInfo(info), E_END);
  Path name;
  EXPECT_EQ(it->GetName(name), E_END);

  // Every file below a directory, and the whole tree, are already resident here.
  AsyncToken token;
  // E_SUCCESS and not E_ASYNC shows that no request was left pending. "dir" walks its two files,
  // "three" goes through its spans.
  EXPECT_EQ(tree->MakeFileResident(token, Path("dir")), E_SUCCESS);
  EXPECT_EQ(tree->MakeFileResident(token, Path("three")), E_SUCCESS);
  EXPECT_EQ(tree->MakeFileResident(token, Path("nothing")), E_NOT_FOUND);
  EXPECT_EQ(tree->MakeResident(token), E_SUCCESS);
}

TEST_F(VFSFileTreeTest, CreationReadsTheManifestThroughTheHandler) {
  // The manifest itself stored as an encoded object.
  const Store::CFile stored = store_.Add(Bytes(manifest_.begin(), manifest_.end()));
  {
    test::LogCapture log;
    // manifestESize stays unset on purpose of the warning checked below: Load has to query the
    // size before it reads.
    VFSFileTreeParams p;
    p.handler = store_.handler;
    p.manifestKey = stored.eKey;
    RefPtr<VFSFileTree> tree;
    ASSERT_EQ(VFSFileTree::Create(tree, std::move(p)), E_SUCCESS);
    EXPECT_TRUE(log.Has(crv::log::LEVEL_WARNING, "VFSFileTree", "missing manifest E-size in creation of VFSFileTree"));
    RefPtr<IFile> file;
    ASSERT_EQ(tree->OpenFile(file, Path("three"), OPEN_READ), E_SUCCESS);
    EXPECT_EQ(ReadAll(file.Get()).size(), 60u);
  }
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    Key key;
    Error expected;
    const char* message;
  } cases[] = {
      {"no buffer, no key", {}, Key(), E_INVALID_ARGUMENT, "missing parameters in creation of VFSFileTree"},
      {"unknown key", {}, Key::FromHex("00112233445566778899aabbccddeeff"), E_NOT_FOUND, nullptr},
      {"damaged header", {'K', 'V', 'F', 'X', 1, 38}, Key(), E_INTERNAL_DATA_ERROR, "corrupted manifest header"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    VFSFileTreeParams p;
    p.data = c.data;
    // Padded with zeros to 64 bytes. The empty buffers must stay empty, since that is what sends
    // Load to the handler.
    if (!c.data.empty()) p.data.resize(64, 0);
    // The first case alone gets no handler, as it has neither data nor key.
    p.handler = c.key.IsEmpty() && c.data.empty() ? nullptr : store_.handler;
    p.manifestKey = c.key;
    RefPtr<VFSFileTree> tree;
    EXPECT_EQ(VFSFileTree::Create(tree, std::move(p)), c.expected);
    EXPECT_FALSE(tree);
    if (c.message) {
      EXPECT_TRUE(log.Contains(c.message)) << log.All();
    }
  }
}

TEST_F(VFSFileTreeTest, ThousandsOfFilesReadBackThroughTheTree) {
  // 20 container records take 340 bytes, so this manifest uses container offsets of two bytes,
  // unlike the fixture's.
  constexpr uint32_t kContainers = 20, kFiles = 2000;
  Tables t;
  for (uint32_t i = 0; i < kContainers; ++i) t.containers.push_back(store_.Add(testing::RandomBytes(40000, 100 + i)));
  std::vector<test::Node> leaves;
  std::vector<Bytes> expected;
  for (uint32_t i = 0; i < kFiles; ++i) {
    const size_t a = i % kContainers, b = (i * 7 + 3) % kContainers;
    // The largest offset plus size is 29999 + 9000 = 38999, inside the 40000 bytes of a container
    // file.
    const uint32_t offset = (i * 131) % 30000, size = 1 + (i * 17) % 9000;
    std::vector<Tables::SpanRef> spans = {{offset, size, a}};
    Bytes want = t.Slice(a, offset, size);
    // Every third file gets a second span from another container file: b - a is 6i + 3 modulo 20,
    // which is odd and so never 0. For i = 3 the file is 52 bytes at 393 of number 3, then 500
    // bytes at 52 of number 4.
    if (i % 3 == 0) {
      spans.push_back({size, 500, b});
      want += t.Slice(b, size, 500);
    }
    char name[16];
    std::snprintf(name, sizeof name, "f%05u", i);
    leaves.push_back(Leaf({name}, t.File(spans)));
    expected.push_back(want);
  }
  const std::vector<uint8_t> bytes = t.Build(Dir({}, {Dir({"files", ""}, leaves)}));
  VFSFileTreeParams p;
  p.data = bytes;
  p.handler = store_.handler;
  RefPtr<VFSFileTree> tree;
  ASSERT_EQ(VFSFileTree::Create(tree, std::move(p)), E_SUCCESS);
  // Failures are counted and checked once at the end, so a general fault does not print thousands
  // of messages.
  uint32_t bad = 0;
  for (uint32_t i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "files/f%05u", i);
    RefPtr<IFile> file;
    if (tree->OpenFile(file, Path(name), OPEN_READ) != E_SUCCESS) {
      ++bad;
      continue;
    }
    Error e = E_SUCCESS;
    // ReadAll sets e before the right side of || reads it. The comparison adds 0 or 1.
    bad += ReadAll(file.Get(), &e) != expected[i] || e != E_SUCCESS;
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(Listed(tree.Get(), "files", 0).size(), kFiles);
}

TEST_F(VFSFileTreeTest, DamagedContainerFileBytesAreRefusedNotRead) {
  // Bytes inside the third block of container file 0 change on disk.
  const char junk[16] = "not the content";
  QueryParams q;
  q.kind = QA_WRITE_DATA;
  q.key = t_.containers[0].eKey;
  // The 5000 bytes are stored as blocks of 4096 and 904, and the write 600 bytes before the
  // encoded end is meant for the last one. The 16 bytes are the text with its terminating zero.
  q.span = {t_.containers[0].eSize - 600, sizeof junk};
  q.data = const_cast<char*>(junk);
  ASSERT_EQ(store_.handler->Query(q).error, E_SUCCESS);
  RefPtr<VFSFileTree> tree = Tree();
  RefPtr<IFile> file;
  ASSERT_EQ(tree->OpenFile(file, Path("a.txt"), OPEN_READ), E_SUCCESS);
  test::LogCapture log;
  Error e = E_SUCCESS;
  const Bytes got = ReadAll(file.Get(), &e);
  // The read must report an error; the next check also rules out that the full correct content
  // came back.
  EXPECT_NE(e, E_SUCCESS) << "read " << got.size() << " bytes";
  EXPECT_FALSE(got == t_.Slice(0, 0, 5000));
  // The spans of the same container file before the damage still read.
  RefPtr<IFile> first;
  // "own/f" is the first byte of the container file, so it needs just the first block, which was
  // not touched.
  ASSERT_EQ(tree->OpenFile(first, Path("own/f"), OPEN_READ), E_SUCCESS);
  EXPECT_TRUE(ReadAll(first.Get()) == t_.Slice(0, 0, 1));
}

// A container file missing from the store is built from an older version and
// a patch named by the manifest, then read.
TEST_F(VFSFileTreeTest, AMissingContainerFileIsBuiltFromItsPatchBase) {
  // The same string goes to the encoder here and into the manifest below. The rebuilt object can
  // match newEKey only if it is encoded in the same way.
  const std::string spec = "b:{64K*=z}";
  // Returns the encoded bytes and, through eKey, the key the encoder gives them.
  auto encode = [&](const Bytes& plain, Key* eKey) {
    std::unique_ptr<Encoder> encoder;
    EXPECT_EQ(Encoder::Create(plain.size(), spec, true, nullptr, nullptr, &encoder), E_SUCCESS);
    std::vector<uint8_t> out;
    EXPECT_EQ(encoder->EncodeAll(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), &out), E_SUCCESS);
    *eKey = encoder->GetEKey();
    return Bytes(out.begin(), out.end());
  };
  const Bytes oldPlain = testing::CompressibleBytes(150000, 21) + testing::RandomBytes(150000, 22);
  Bytes newPlain = oldPlain;
  // Flips bits in one byte out of 7919, from 1000 to 294003, 38 bytes in all; with the 5000
  // appended bytes the new version is 305000 long.
  for (size_t at = 1000; at < newPlain.size(); at += 7919) newPlain[at] = static_cast<char>(newPlain[at] ^ 0x5a);
  newPlain += testing::RandomBytes(5000, 23);
  Key oldEKey, newEKey;
  const Bytes oldEncoded = encode(oldPlain, &oldEKey);
  const Bytes newEncoded = encode(newPlain, &newEKey);
  // Just the old version goes into the store. Of the new encoding the test uses the key and the
  // size, never storing its bytes.
  QueryParams put;
  put.kind = QA_ALLOC_KEY | QA_WRITE_DATA;
  put.key = oldEKey;
  put.maxSize = oldEncoded.size();
  put.span = {0, oldEncoded.size()};
  put.data = const_cast<char*>(oldEncoded.data());
  ASSERT_EQ(store_.handler->Query(put).error, E_SUCCESS);
  const Key patchKey = Key::FromHex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf");
  const Bytes patch = testing::DiffFiles(oldPlain, newPlain);
  // Adopt takes over the reference the create function returns. The patch exists in this handler
  // alone, so it must be reached through patchHandler.
  auto patches = RefPtr<MemoryHandler>::Adopt(CreateMemoryHandler({}));
  ASSERT_TRUE(patches->Put(patchKey, patch.data(), uint32_t(patch.size())));

  test::Manifest m;
  m.flags = VFSManifestReader::kFlagCKey | VFSManifestReader::kFlagPatch | VFSManifestReader::kFlagWrite;
  // Full 16-byte keys here, in place of the 9-byte ones Tables writes.
  m.eKeySize = 16;
  m.pKeySize = 16;
  m.especs.assign(spec.begin(), spec.end());
  // The zero ends the string; the record below refers to it by its offset, 0.
  m.especs.push_back(0);
  std::vector<uint8_t>& c = m.containers;
  // The fields must follow in this order, with the widths set above: the new version's key, sizes
  // and content hash come first, then key and size of the old version, then those of the patch.
  c.insert(c.end(), newEKey.bytes, newEKey.bytes + 16);
  Put(c, newEncoded.size(), 4);
  Put(c, 0, 1);  // E-spec at 0
  Put(c, newPlain.size(), 4);
  uint8_t md5[16];
  // Taken over the plain bytes, whereas the E-key above belongs to the encoded form.
  ComputeMD5(md5, newPlain.data(), newPlain.size());
  c.insert(c.end(), md5, md5 + 16);
  Put(c, 1, 1);
  c.insert(c.end(), oldEKey.bytes, oldEKey.bytes + 16);
  Put(c, oldPlain.size(), 4);
  c.insert(c.end(), patchKey.bytes, patchKey.bytes + 16);
  Put(c, patch.size(), 4);
  c.push_back(0);
  Put(m.files, 1, 1);
  // One span over the whole container file at table offset 0, so the file opens as a VFSCFile.
  Put(m.files, 0, 4), Put(m.files, newPlain.size(), 4), Put(m.files, 0, 1);
  m.paths = Dir({}, {Leaf({"new.bin"}, 0)}).Encode();
  VFSFileTreeParams p;
  p.data = m.Build();
  p.handler = store_.handler;
  p.patchHandler = patches.Get();
  RefPtr<VFSFileTree> tree;
  ASSERT_EQ(VFSFileTree::Create(tree, std::move(p)), E_SUCCESS);
  RefPtr<IFile> file;
  ASSERT_EQ(tree->OpenFile(file, Path("new.bin"), OPEN_READ), E_SUCCESS);
  // Ten bytes more than the file holds, so the size that comes back shows where the read really
  // ended.
  Bytes got(newPlain.size() + 10, '\0');
  size_t size = got.size();
  test::LogCapture log;
  ASSERT_EQ(file->Read(got.data(), size), E_SUCCESS) << log.All();
  got.resize(size);
  EXPECT_TRUE(got == newPlain) << size;
  // The built object is kept in the store under its E-key.
  QueryParams q;
  // Nothing in this test wrote newEKey to the store, so an answer with the right size means that
  // the read above did.
  q.kind = QA_READ_MAXSIZE;
  q.key = newEKey;
  EXPECT_EQ(store_.handler->Query(q).size, newEncoded.size());
}

}  // namespace
}  // namespace kavo
