/*
 * Serves a read-only file tree out of a KVFS manifest, whose files are lists of spans in container
 * files. Create builds a tree and runs Load, which takes the manifest from the caller's buffer or
 * fetches and decodes it through the handler, then gives the bytes to the one reader that later
 * calls share. Opening, listing, GetInfo and MakeFileResident look a path up there and get a file
 * entry, an inner node or -1. A path that goes on past a ':' is first handed, through
 * EnterSubManifest, to a second tree built from the file before the colon. Files and iterators
 * hold a reference to the tree, which keeps the reader alive.
 */
#include "kavo/vfs/VFSFileTree.h"

#include <algorithm>

#include "base/log/crv/Record.h"
#include "kavo/ProxyFileTree.h"
#include "kavo/encoding/Decoder.h"
#include "kavo/game/vfs/VFSCFile.h"
#include "kavo/game/vfs/VFSFile.h"
#include "kavo/game/vfs/VFSManifestReader.h"

namespace kavo {
namespace {

using Corvanta::Lock::RefPtr;

constexpr const char* kChannel = "VFSFileTree";
constexpr uint32_t kInner = 0x80000000u;

// -1 has to be ruled out first: as an unsigned value it is 0xffffffff, so it carries the kInner
// bit too and "not found" would pass for a directory.
bool IsInner(int32_t value) { return value != -1 && (static_cast<uint32_t>(value) & kInner) != 0; }

// A component followed by ":" that is not the last: the path passes into a
// sub-manifest there.
bool HasTraversal(const Path& path) {
  // For "sub.kvfs:" the count is 1 and the loop does not run, so a trailing colon is left to
  // OpenAsyncSubtree. Writing the bound as i + 1 also keeps an empty path from wrapping the
  // unsigned count.
  for (uint32_t i = 0; i + 1 < path.ComponentCount(); ++i)
    if (path.GetSeparator(i) == kSeparatorColon) return true;
  return false;
}

// Adds an empty last component, so "dir" becomes "dir/" and a lookup cannot match a plain file of
// that name. An empty path, the root, stays as it is.
Path DirectoryPath(const Path& path) {
  if (path.IsEmpty() || !path.IsFilePath()) return path;
  return path / Path("");
}

bool EndsWithSeparator(const Path& path) { return !path.IsEmpty() && !path.IsFilePath(); }

}  // namespace

// A listing: a walk of the manifest's path tree below one node.
class VFSFileIterator : public IFileIterator {
 public:
  VFSFileIterator(VFSFileTree* tree, const Path& listed, uint32_t node, const Path& rest, uint32_t flags)
      : tree_(tree), listed_(listed), flags_(flags) {
    // The limit counts components of the names the walk returns. With an empty rest it is 0 + 1 =
    // 1: "dir/" is listed, "dir/x" with its two components is not.
    depthLimit_ = (flags & VFSFileTree::kListRecursive)
                      ? ~uint32_t{0}
                      : rest.ComponentCount() + ((rest.IsEmpty() || EndsWithSeparator(rest)) ? 1 : 0);
    // A walk that cannot start gives an empty listing, not an error.
    end_ = !tree_->Reader().WalkInit(&walk_, node, rest);
  }

  bool IsEnd() override { return end_; }
  Error GetName(Path& name) override {
    if (error_ != E_SUCCESS) return error_;
    if (end_) return E_END;
    name = name_;
    return E_SUCCESS;
  }
  bool IsDirectory() override { return !end_ && error_ == E_SUCCESS && directory_; }
  // entry_ is stale or unset on a directory, at the end and after an error, so these cases answer
  // false before the reader is asked.
  bool IsDeleted() override {
    if (end_ || error_ != E_SUCCESS || directory_) return false;
    return tree_->Reader().GetFileEntryStatus(entry_).status == VFSManifestReader::kDeleted;
  }
  Error GetError() override { return error_; }

  Error GetInfo(FileInfo& info) override {
    if (error_ != E_SUCCESS) return error_;
    if (end_) return E_END;
    // Residency is answered by the tree, which needs the full path: names here are relative to the
    // listed directory, so the two are joined again.
    if (info.residentSpans) return tree_->GetInfo(info, listed_ / name_);
    info.isDirectory = directory_;
    info.flags = 0;
    if (directory_) return E_SUCCESS;
    const VFSManifestReader& reader = tree_->Reader();
    if (reader.GetFileEntryStatus(entry_).status == VFSManifestReader::kDeleted) return E_DELETED;
    info.size = reader.GetFileSize(entry_);
    info.entryIndex = entry_;
    info.flags = FI_SIZE_VALID | FI_ENTRY_INDEX_VALID;
    return E_SUCCESS;
  }

  // Moves to the next entry that passes the flags. An error sticks and is returned again by later
  // calls; calling Next at the end changes nothing and returns E_SUCCESS.
  Error Next() override {
    if (error_ != E_SUCCESS || end_) return error_;
    const VFSManifestReader& reader = tree_->Reader();
    const bool recursive = (flags_ & VFSFileTree::kListRecursive) != 0;
    for (;;) {
      // Nothing below the depth limit is listed: do not walk into it.
      const bool skip = !recursive && last_.IsValid() && last_.ComponentCount() >= depthLimit_;
      Path name;
      if (!reader.WalkNext(&walk_, &name, skip)) return error_ = E_INTERNAL_DATA_ERROR;
      if (!name.IsValid()) {
        end_ = true;
        return E_SUCCESS;
      }
      // Set before the filters, because the skip decision above depends on the last name walked,
      // which may be one that was never returned.
      last_ = name;
      if (!recursive && name.ComponentCount() > depthLimit_) continue;
      const int32_t value = walk_.stack.empty() ? -1 : reader.ReadValue(walk_.stack.back().node);
      // A directory with a file of its own shows up twice, as "own" with a file entry and as
      // "own/", so the trailing separator has to be tested as well as the value.
      const bool directory = EndsWithSeparator(name) || IsInner(value);
      // Drops the directory from the listing but not what is below it: a recursive walk still goes
      // on to its files.
      if (directory && (flags_ & VFSFileTree::kListSkipDirectories)) continue;
      if (!directory) {
        if (value == -1) continue;
        const bool deleted =
            reader.GetFileEntryStatus(static_cast<uint32_t>(value)).status == VFSManifestReader::kDeleted;
        if (deleted && !(flags_ & VFSFileTree::kListDeleted)) continue;
        entry_ = static_cast<uint32_t>(value);
      }
      name_ = name;
      directory_ = directory;
      return E_SUCCESS;
    }
  }

 protected:
  ~VFSFileIterator() override = default;

 private:
  // Holds the tree for as long as the iterator lives, since each step and each status query goes
  // back to the tree's reader.
  RefPtr<VFSFileTree> tree_;
  Path listed_;
  uint32_t flags_;
  uint32_t depthLimit_ = 0;
  VFSManifestReader::WalkState walk_;
  Path name_;
  // Invalid until the first step, so that step never asks the walk to skip.
  Path last_ = Path::MakeInvalid();
  bool end_ = false;
  bool directory_ = false;
  // Meaningful only while directory_ is false.
  uint32_t entry_ = 0;
  Error error_ = E_SUCCESS;
};

// The handlers are taken from params_, because params has already been moved from at that point.
// This relies on params_ being declared ahead of both members.
VFSFileTree::VFSFileTree(VFSFileTreeParams params)
    : params_(std::move(params)), handler_(params_.handler), patchHandler_(params_.patchHandler) {}

VFSFileTree::~VFSFileTree() = default;

// Leaves out untouched on failure: the tree is assigned only once Load has succeeded, and a tree
// that failed to load is released here.
Error VFSFileTree::Create(RefPtr<VFSFileTree>& out, VFSFileTreeParams params) {
  RefPtr<VFSFileTree> tree(new VFSFileTree(std::move(params)));
  const Error e = tree->Load();
  if (e != E_SUCCESS) return e;
  out = tree;
  return E_SUCCESS;
}

// A filled params_.data is taken as an already decoded manifest, and neither handler nor key is
// looked at. With an empty buffer both are required, and the decoded bytes end up in the same
// params_.data.
Error VFSFileTree::Load() {
  if (params_.data.empty()) {
    if (!handler_ || params_.manifestKey.IsEmpty()) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "missing parameters in creation of VFSFileTree").Emit();
      return E_INVALID_ARGUMENT;
    }
    const Key& key = params_.manifestKey;
    // Without a size the read below would have no buffer length, so the handler is asked for it
    // first, at the cost of one more query.
    if (params_.manifestESize == 0) {
      CRV_LOG(crv::log::LEVEL_WARNING, kChannel, "missing manifest E-size in creation of VFSFileTree").Emit();
      QueryParams q;
      q.kind = QA_READ_MAXSIZE;
      q.key = key;
      q.context = params_.queryContext;
      const QueryResult r = handler_->Query(q);
      // These results go back without an error record, leaving it to the caller whether a missing
      // manifest matters; other failures are logged with the key.
      if (r.error == E_NOT_FOUND || r.error == E_MISSING_CRYPTKEY) return static_cast<Error>(r.error);
      if (r.error != E_SUCCESS) {
        crv::log::Record record = CRV_LOG(crv::log::LEVEL_ERROR, kChannel,
                                          "failed to get manifest E-size for manifest %s in creation of VFSFileTree");
        AddKeyToLog(record, key).Emit();
        return static_cast<Error>(r.error);
      }
      params_.manifestESize = static_cast<uint32_t>(r.size);
    }
    std::vector<uint8_t> encoded(params_.manifestESize);
    QueryParams q;
    q.kind = QA_READ_DATA;
    q.key = key;
    q.span = {0, params_.manifestESize};
    q.data = encoded.data();
    q.context = params_.queryContext;
    const QueryResult r = handler_->Query(q);
    // E_ASYNC ends the creation like the others: nothing here resumes the read, and Create drops
    // the tree.
    if (r.error == E_NOT_FOUND || r.error == E_NOT_AVAILABLE || r.error == E_MISSING_CRYPTKEY || r.error == E_ASYNC)
      return static_cast<Error>(r.error);
    if (r.error != E_SUCCESS) {
      crv::log::Record record = CRV_LOG(crv::log::LEVEL_ERROR, kChannel,
                                        "failed to get manifest data for manifest %s in creation of VFSFileTree");
      AddKeyToLog(record, key).Emit();
      return static_cast<Error>(r.error);
    }
    Decoder decoder(params_.keyService, params_.queryContext);
    decoder.SetAllowShortEKey(true);
    decoder.SetEKey(key, params_.manifestESize, ~uint64_t{0});
    uint64_t decoded = 0;
    Error e = decoder.DecodeAll(encoded.data(), encoded.size(), &params_.data, &decoded, Decoder::kVerify);
    if (e == E_NOT_VERIFIED) e = E_SUCCESS;
    if (e == E_MISSING_CRYPTKEY) return e;
    if (e != E_SUCCESS) {
      crv::log::Record record =
          CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to decode manifest E-key %s in creation of VFSFileTree");
      AddKeyToLog(record, key).Emit();
      return e;
    }
    // Cuts the buffer to the bytes really decoded. The minimum means that this can shrink the data
    // but never pad it with zeros.
    params_.data.resize(static_cast<size_t>(std::min<uint64_t>(decoded, params_.data.size())));
  }
  // The reader is given a bare pointer and a length, so params_.data must have its final size
  // before this line.
  reader_ = std::make_unique<VFSManifestReader>(params_.data.data(), params_.data.size());
  if (!reader_->IsValid()) {
    crv::log::Record record =
        CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "corrupted manifest header (E-key %s) in creation of VFSFileTree");
    AddKeyToLog(record, params_.manifestKey).Emit();
    return E_INTERNAL_DATA_ERROR;
  }
  return E_SUCCESS;
}

// Splits "sub.kvfs:inside.txt" into the part up to the first colon, opened as a tree, and rest,
// which the caller repeats its operation on. Further colons stay in rest and are split by the
// nested tree in turn.
Error VFSFileTree::EnterSubManifest(const Path& path, const char* operation, RefPtr<IAsyncFileTree>& sub, Path& rest) {
  // Guards paths that go on past a colon. "sub.kvfs:" by itself does not come through here and
  // opens without the flag.
  if (!params_.allowTraversal) {
    crv::log::Record r =
        CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "traversal not supported by VFSFileTree::%s(), requested path '%s'");
    r.AddString(operation);
    AddPathToLog(r, path).Emit();
    return E_INVALID_ARGUMENT;
  }
  // The split changes the path it is called on, hence the copy. What remains must keep its
  // trailing colon, by which OpenAsyncSubtree tells a sub-manifest from a directory.
  Path head = path;
  rest = head.SplitAtFirst(kSeparatorColon);
  return OpenAsyncSubtree(sub, head, SUBTREE_READ);
}

Error VFSFileTree::OpenAsyncFile(RefPtr<IAsyncFile>& out, const Path& path, uint32_t mode) {
  if (HasTraversal(path)) {
    RefPtr<IAsyncFileTree> sub;
    Path rest;
    const Error e = EnterSubManifest(path, "Open", sub, rest);
    if (e != E_SUCCESS) return e;
    return sub->OpenAsyncFile(out, rest, mode);
  }
  // The mode is checked before the lookup, so a wrong mode is reported even for a path that does
  // not exist.
  const bool read = mode & OPEN_READ, write = mode & OPEN_WRITE;
  if (read && write) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel,
            "read/write not supported in VFSFile, must specify either read or write mode")
        .Emit();
    return E_UNSUPPORTED_QUERY_TYPE;
  }
  if (write) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "write supported not implemented (yet)").Emit();
    return E_UNSUPPORTED_QUERY_TYPE;
  }
  if (!read) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "invalid flags in Open() call (must specify read or write mode)").Emit();
    return E_INVALID_ARGUMENT;
  }
  Path rest;
  int64_t node = -1;
  int32_t value = reader_->Lookup(path, &rest, &node);
  if (value == -1) return E_NOT_FOUND;
  // An inner node can be opened only if the path ends there and the node has a file entry of its
  // own. In the tests "own" opens that way, while "dir" gives E_IS_DIRECTORY.
  if (IsInner(value)) {
    if (!rest.IsEmpty()) return E_IS_DIRECTORY;
    uint32_t offset = static_cast<uint32_t>(node);
    value = reader_->GetOwnFileEntry(&offset);
    if (value == -1) return E_NOT_FOUND;
    if (IsInner(value)) return E_IS_DIRECTORY;
  } else if (!rest.IsEmpty()) {
    return E_NOT_FOUND;
  }
  const uint32_t entry = static_cast<uint32_t>(value);
  const VFSManifestReader::FileEntryInfo info = reader_->GetFileEntryStatus(entry);
  if (info.status == VFSManifestReader::kInvalid) return E_INTERNAL_DATA_ERROR;
  // Deleted files look absent unless the caller asks for the difference with kOpenReportDeleted.
  if (info.status == VFSManifestReader::kDeleted) return (mode & kOpenReportDeleted) ? E_DELETED : E_NOT_FOUND;
  // A file that is exactly one whole container file needs no span table;
  // any other single span keeps its offset and size.
  if (info.spanCount == 1) {
    const VFSManifestReader::Span s = reader_->GetSpan(entry, 0);
    const VFSManifestReader::ContainerFileEntry c = reader_->GetContainerFileEntry(s.containerFile, nullptr);
    // A span {0, 5000} of a 5000-byte container file qualifies; {100, 50} of a 3000-byte one goes
    // on to VFSFile. The sizes compared are decoded sizes.
    if (s.containerFile != VFSManifestReader::kNone && s.offset == 0 && s.size == c.cSize && !c.eKey.IsEmpty()) {
      VFSCFileParams p;
      p.tree = RefPtr<VFSFileTree>(this);
      p.entry = s.containerFile;
      p.mode = mode;
      p.fileOptions = params_.fileOptions;
      p.name = path.ToString().substr(0, 256);
      out = RefPtr<IAsyncFile>(new VFSCFile(std::move(p)));
      return E_SUCCESS;
    }
  }
  Error e = E_SUCCESS;
  VFSFile* file = VFSFile::Create(this, entry, mode, path, &e);
  if (!file) return e;
  out = RefPtr<IAsyncFile>(file);
  return E_SUCCESS;
}

Error VFSFileTree::OpenAsyncSubtree(RefPtr<IAsyncFileTree>& out, const Path& path, uint32_t flags) {
  if (HasTraversal(path)) {
    RefPtr<IAsyncFileTree> sub;
    Path rest;
    const Error e = EnterSubManifest(path, "Open", sub, rest);
    if (e != E_SUCCESS) return e;
    return sub->OpenAsyncSubtree(out, rest, flags);
  }
  Path target = path;
  const uint32_t count = target.ComponentCount();
  // The count is tested first, since count - 1 would wrap for an empty path.
  const bool subManifest = count > 0 && target.GetSeparator(count - 1) == kSeparatorColon;
  // With a colon the name is looked up as a file, so the separator goes. Otherwise it must name a
  // directory: "a.txt" turns into "a.txt/" and is not found.
  if (subManifest)
    target.ClearTrailingSeparator();
  else
    target = DirectoryPath(target);
  if (flags & SUBTREE_WRITE) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "write not supported in VFSFileTree, must specify read mode").Emit();
    return E_UNSUPPORTED_QUERY_TYPE;
  }
  if (!(flags & SUBTREE_READ)) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "invalid flags in Open() call (must specify read mode)").Emit();
    return E_INVALID_ARGUMENT;
  }
  if (target.IsEmpty()) return E_NOT_FOUND;
  Path rest;
  int64_t node = -1;
  const int32_t value = reader_->Lookup(target, &rest, &node);
  if (value == -1) return E_NOT_FOUND;
  // A directory needs no second manifest: the proxy keeps this tree and puts target before the
  // paths it is asked for. This comes before the colon test, so a colon after a directory name
  // ends here as well.
  if (IsInner(value)) {
    out = RefPtr<IAsyncFileTree>(new AsyncProxyFileTree(RefPtr<IAsyncFileTree>(this), target, flags));
    return E_SUCCESS;
  }
  if (!subManifest) return E_NOT_DIRECTORY;
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t size = 0;
  Error e = ReadFileAlloc(target, bytes, size);
  if (e != E_SUCCESS) {
    crv::log::Record r = CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "error reading sub-manifest '%s': %s");
    AddPathToLog(r, target);
    AddErrorToLog(r, e).Emit();
    return e;
  }
  VFSFileTreeParams p;
  // The file's bytes become the buffer of the new tree, so its Load skips the handler and goes
  // straight to the header check. Bytes that are no manifest fail there with
  // E_INTERNAL_DATA_ERROR.
  p.data.assign(bytes.get(), bytes.get() + size);
  p.handler = handler_.Get();
  p.fileOptions = params_.fileOptions;
  p.keyService = params_.keyService;
  p.queryContext = params_.queryContext;
  p.allowTraversal = true;
  RefPtr<VFSFileTree> tree;
  if ((e = Create(tree, std::move(p))) != E_SUCCESS) return e;
  out = tree;
  return E_SUCCESS;
}

Error VFSFileTree::OpenSubtree(RefPtr<IFileTree>& out, const Path& path, uint32_t flags) {
  RefPtr<IAsyncFileTree> tree;
  const Error e = OpenAsyncSubtree(tree, path, flags);
  if (e == E_SUCCESS) out = tree;
  return e;
}

Error VFSFileTree::List(RefPtr<IFileIterator>& out, const Path& path, uint32_t flags) {
  if (HasTraversal(path)) {
    RefPtr<IAsyncFileTree> sub;
    Path rest;
    const Error e = EnterSubManifest(path, "List", sub, rest);
    if (e != E_SUCCESS) return e;
    return sub->List(out, rest, flags);
  }
  const Path target = DirectoryPath(path);
  Path rest;
  int64_t node = -1;
  const int32_t value = reader_->Lookup(target, &rest, &node);
  if (value == -1) return E_NOT_FOUND;
  // Reached when the path leads to a file entry; deleted and invalid entries are both refused, and
  // kListDeleted only changes which error is returned.
  if (!IsInner(value) &&
      reader_->GetFileEntryStatus(static_cast<uint32_t>(value)).status != VFSManifestReader::kPresent)
    return (flags & kListDeleted) ? E_DELETED : E_NOT_FOUND;
  // A lone "/" stands for the directory itself. Cleared, it gives the walk an empty rest and the
  // iterator a depth limit of 1.
  if (rest.ToString() == "/") rest = Path();
  auto* it = new VFSFileIterator(this, path, static_cast<uint32_t>(node), rest, flags);
  out = RefPtr<IFileIterator>(it);
  // Puts the iterator on its first entry, so callers read before they call Next. It runs after out
  // has taken its reference;
  it->Next();  // an error stays stored in the iterator
  return E_SUCCESS;
}

Error VFSFileTree::GetInfo(FileInfo& info, const Path& path) {
  if (info.residentSpans) return IFileTree::GetInfo(info, path);
  if (HasTraversal(path)) {
    RefPtr<IAsyncFileTree> sub;
    Path rest;
    const Error e = EnterSubManifest(path, "GetInfo", sub, rest);
    if (e != E_SUCCESS) return e;
    return sub->GetInfo(info, rest);
  }
  Path rest;
  int64_t node = -1;
  const int32_t value = reader_->Lookup(path, &rest, &node);
  if (value == -1) return E_NOT_FOUND;
  // A directory that also has its own file counts as a directory here, although OpenAsyncFile
  // opens that file.
  info.isDirectory = IsInner(value);
  info.flags = 0;
  if (info.isDirectory) return E_SUCCESS;
  const uint32_t entry = static_cast<uint32_t>(value);
  const VFSManifestReader::FileEntryStatus status = reader_->GetFileEntryStatus(entry).status;
  // Unlike opening, this always tells a deleted file from a missing one.
  if (status == VFSManifestReader::kDeleted) return E_DELETED;
  if (status != VFSManifestReader::kPresent) return E_INTERNAL_DATA_ERROR;
  info.size = reader_->GetFileSize(entry);
  info.flags = FI_SIZE_VALID;
  return E_SUCCESS;
}

Error VFSFileTree::MakeResident(AsyncToken& token) {
  bool async = false;
  uint32_t offset = 0;
  // Offset 0 is both the first entry and the mark for "no more", so the test has to come after the
  // body.
  do {
    uint32_t next = 0;
    const VFSManifestReader::ContainerFileEntry c = reader_->GetContainerFileEntry(offset, &next);
    if (c.eKey.IsEmpty()) break;
    QueryParams q;
    q.kind = QA_READ_DATA;
    q.key = c.eKey;
    q.span = kWholeKeySpan;
    q.token = &token;
    q.flags = QF_MAKE_RESIDENT;
    q.context = params_.queryContext;
    const QueryResult r = handler_->Query(q);
    // A pending read does not stop the loop: the remaining container files are requested on the
    // same token, and E_ASYNC is returned once at the end. A real error stops at once.
    if (r.error == E_ASYNC)
      async = true;
    else if (r.error != E_SUCCESS)
      return static_cast<Error>(r.error);
    offset = next;
  } while (offset != 0);
  return async ? E_ASYNC : E_SUCCESS;
}

// Spans are ranges of the decoded container files: their encoded ranges are
// found through each container file's block table.
Error VFSFileTree::MakeEntryResident(AsyncToken& token, uint32_t entry) {
  const VFSManifestReader::FileEntryInfo info = reader_->GetFileEntryStatus(entry);
  if (info.status == VFSManifestReader::kInvalid) return E_INTERNAL_DATA_ERROR;
  // A deleted file has no bytes to fetch, which counts as success; a directory walk would
  // otherwise stop at it.
  if (info.status == VFSManifestReader::kDeleted) return E_SUCCESS;
  bool async = false;
  for (uint32_t i = 0; i < info.spanCount; ++i) {
    const VFSManifestReader::Span s = reader_->GetSpan(entry, i);
    if (s.containerFile == VFSManifestReader::kNone) return E_INTERNAL_DATA_ERROR;
    // A container file object is made for each span just to map the range and issue the request,
    // and is released at the end of the turn.
    VFSCFileParams p;
    p.tree = RefPtr<VFSFileTree>(this);
    p.entry = s.containerFile;
    p.mode = OPEN_READ;
    p.fileOptions = params_.fileOptions;
    RefPtr<VFSCFile> file(new VFSCFile(std::move(p)));
    const Error e = file->MakeResident(token, FileSpan{s.offset, s.size});
    if (e == E_ASYNC)
      async = true;
    else if (e != E_SUCCESS)
      return e;
  }
  return async ? E_ASYNC : E_SUCCESS;
}

Error VFSFileTree::MakeFileResident(AsyncToken& token, const Path& path) {
  if (HasTraversal(path)) {
    RefPtr<IAsyncFileTree> sub;
    Path rest;
    const Error e = EnterSubManifest(path, "MakeFileResident", sub, rest);
    if (e != E_SUCCESS) return e;
    return sub->MakeFileResident(token, rest);
  }
  Path rest;
  int64_t node = -1;
  const int32_t value = reader_->Lookup(path, &rest, &node);
  if (value == -1) return E_NOT_FOUND;
  if (!IsInner(value)) return MakeEntryResident(token, static_cast<uint32_t>(value));
  // A directory with its own file stops here: that file is made resident and the files below it
  // are not.
  if (rest.IsEmpty()) {
    uint32_t offset = static_cast<uint32_t>(node);
    const int32_t own = reader_->GetOwnFileEntry(&offset);
    if (own != -1 && !IsInner(own)) return MakeEntryResident(token, static_cast<uint32_t>(own));
  }
  VFSManifestReader::WalkState walk;
  if (!reader_->WalkInit(&walk, static_cast<uint32_t>(node), rest)) return E_NOT_FOUND;
  bool async = false;
  for (;;) {
    Path name;
    // Never skips, so the walk covers the whole subtree at any depth.
    if (!reader_->WalkNext(&walk, &name, false)) return E_INTERNAL_DATA_ERROR;
    if (!name.IsValid()) break;
    if (walk.stack.empty() || EndsWithSeparator(name)) continue;
    const int32_t v = reader_->ReadValue(walk.stack.back().node);
    if (v == -1 || IsInner(v)) continue;
    const Error e = MakeEntryResident(token, static_cast<uint32_t>(v));
    if (e == E_ASYNC)
      async = true;
    else if (e != E_SUCCESS)
      return e;
  }
  return async ? E_ASYNC : E_SUCCESS;
}

}  // namespace kavo
