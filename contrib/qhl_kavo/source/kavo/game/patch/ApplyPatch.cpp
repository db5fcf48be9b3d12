/*
 * Builds an encoded target file from an encoded base and a binary patch. Data runs from the store
 * through a decoding file and handler into BsPatch, and from there through a write buffer,
 * handler, view and encoding file back into the same store. The base is made resident and the
 * patch requested before the target is opened. Success needs both a completed patch and a matching
 * content key; a failure after that point drops the stored patch and, if output was produced, the
 * target entry.
 */
#include "kavo/patch/ApplyPatch.h"

#include <algorithm>
#include <cstring>

#include "base/lock/RefPtr.h"
#include "kavo/EncodedFile.h"
#include "kavo/FileHandler.h"
#include "kavo/QueryFile.h"
#include "kavo/game/patch/internal/Log.h"
#include "kavo/patch/BsPatch.h"
#include "kavo/patch/PatchQuery.h"
#include "kavo/patch/PatchWriteBuffer.h"

namespace kavo {
namespace {

constexpr const char* kChannel = "ApplyPatch";
constexpr uint64_t kBlockSize = 128 * 1024;

// The encoded target as the file handler sees it. The handler accepts only
// sequential writes and checks them against Tell, but an encoded file being
// written tells the encoded bytes it produced, which never line up with the
// decoded offsets the patch writes at. This view tells the decoded bytes
// accepted instead and forwards everything else.
class DecodedWriteView final : public IFile {
 public:
  explicit DecodedWriteView(EncodedFile* file) : file_(file) {}

  bool IsReadable() override { return false; }
  bool IsWritable() override { return file_->IsWritable(); }
  bool IsSeekable() override { return false; }
  bool IsResident(const FileSpan&) override { return false; }
  Error Read(void*, size_t& size) override {
    size = 0;
    return E_INVALID_ARGUMENT;
  }
  // The count is read after the call, since size is passed by reference and may come back changed.
  // FileHandler compares this total with the offset of the next write.
  Error Write(const void* data, size_t& size) override {
    Error e = file_->Write(data, size);
    written_ += size;
    return e;
  }
  uint64_t Tell() override { return written_; }
  Error Seek(int64_t&, int) override { return E_INVALID_ARGUMENT; }
  Error GetInfo(FileInfo& info) override { return file_->GetInfo(info); }
  Error Flush() override { return file_->Flush(); }
  Error Close() override { return file_->Close(); }
  const char* GetName() override { return file_->GetName(); }

 private:
  // Private, so that outside code cannot delete a view or put one on the stack; its lifetime
  // belongs to the reference count.
  ~DecodedWriteView() override = default;

  Corvanta::Lock::RefPtr<EncodedFile> file_;
  uint64_t written_ = 0;
};

Corvanta::Lock::RefPtr<QueryFile> OpenQueryFile(IQueryHandler* storage, const Key& key, uint64_t size) {
  QueryFileParams p;
  p.key = key;
  p.size = size;
  p.handler = storage;
  // Lets a data error found while decoding clear the bad blocks in the store.
  p.residentCapable = true;
  return Corvanta::Lock::MakeRef<QueryFile>(p);
}

// A write query that carries a request in its flags instead of bytes to store.
QueryParams Invalidation(const Key& key, FileSpan span, uint32_t flags) {
  QueryParams q;
  q.kind = QA_WRITE_DATA;
  q.key = key;
  q.span = span;
  q.flags = flags;
  return q;
}

// Content keys are the MD5 of the content; a patch that builds other bytes
// must not leave them in the store as the target.
bool MatchesContentKey(PatchWriteBuffer& output, const PatchApplication& a) {
  uint8_t digest[16] = {};
  const bool hashed = output.Digest(digest);
  // A key shorter than 16 bytes is compared over its own length: a 9-byte key checks the first 9
  // digest bytes. An empty key gives n = 0 and is refused below, because a memcmp of nothing would
  // match.
  const size_t n = std::min<size_t>(a.targetCKey.size, sizeof digest);
  if (hashed && output.Position() == a.targetSize && n != 0 && std::memcmp(digest, a.targetCKey.bytes, n) == 0)
    return true;
  crv::log::Record record(crv::log::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                          "patched target %s does not match its key (size %d of %d, hash '%s')");
  AddKeyToLog(record, a.targetCKey)
      .AddUInt64(output.Position())
      .AddUInt64(a.targetSize)
      .AddString(patch::Hex(digest, sizeof digest).c_str())
      .Emit();
  return false;
}

}  // namespace

Error ApplyPatch(const PatchApplication& a) {
  if (!a.storageHandler || !a.patchHandler) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "patch application without a %s handler")
        .AddString(a.storageHandler ? "patch" : "storage")
        .Emit();
    return E_INVALID_ARGUMENT;
  }
  // A zero-length span with both read bits asks the store to have the base at hand and to tell its
  // size. That size is the encoded length needed to open the file below.
  QueryParams ensure;
  ensure.kind = QA_READ_DATA | QA_READ_MAXSIZE;
  ensure.key = a.baseEKey;
  ensure.span = {0, 0};
  const QueryResult resident = a.storageHandler->Query(ensure);
  if (resident.error != E_SUCCESS) {
    crv::log::Record record(crv::log::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                            "failed to ensure residency of base file %s: %s");
    AddKeyToLog(record, a.baseEKey);
    AddErrorToLog(record, resident.error).Emit();
    return static_cast<Error>(resident.error);
  }
  const uint64_t baseESize = resident.size;

  EncodedFileParams baseParams;
  baseParams.key = a.baseEKey;
  baseParams.cSize = a.baseSize;
  baseParams.eSize = baseESize;
  Corvanta::Lock::RefPtr<QueryFile> baseInner = OpenQueryFile(a.storageHandler, a.baseEKey, baseESize);
  baseParams.file = baseInner.Get();
  baseParams.keyService = a.keyService;
  baseParams.queryContext = a.queryContext;
  auto baseFile = Corvanta::Lock::MakeRef<EncodedFile>(baseParams);
  // The handler sits on the decoding file, so BsPatch can address the base by decoded offsets
  // while the store keeps it encoded.
  auto baseHandler = Corvanta::Lock::MakeRef<FileHandler>(baseFile.Get(), a.baseEKey, a.baseSize);
  PatchQuery base(baseHandler.Get(), a.baseEKey, 0);

  PatchQuery patch(a.patchHandler, a.patchKey, 0);
  // A patch that cannot be had ends the call here, before the target is opened and before the
  // cleanup at the end, so nothing is invalidated.
  if (QueryResult r = patch.Issue(); r.error != E_SUCCESS) return static_cast<Error>(r.error);

  EncodedFileParams targetParams;
  targetParams.key = a.targetCKey;
  targetParams.cSize = a.targetSize;
  targetParams.eKey = a.targetEKey;
  targetParams.eSize = a.targetESize;
  targetParams.encodingSpec = a.targetSpec;
  Corvanta::Lock::RefPtr<QueryFile> targetInner = OpenQueryFile(a.storageHandler, a.targetEKey, a.targetESize);
  targetParams.file = targetInner.Get();
  targetParams.keyService = a.keyService;
  targetParams.queryContext = a.queryContext;
  auto targetFile = Corvanta::Lock::MakeRef<EncodedFile>(targetParams);
  auto targetView = Corvanta::Lock::MakeRef<DecodedWriteView>(targetFile.Get());
  auto targetHandler = Corvanta::Lock::MakeRef<FileHandler>(targetView.Get(), a.targetCKey, a.targetSize);
  PatchWriteBuffer output(targetHandler.Get(), a.targetCKey);
  // Must be on before BsPatch writes, because MatchesContentKey needs a digest over the whole
  // target.
  output.EnableDigest();

  // A window larger than the base would gain nothing: a 1 MiB limit with a base of 656137 bytes
  // gives a window of 656137.
  const uint64_t memoryLimit = std::min<uint64_t>(a.memoryLimit, a.baseSize);
  QueryResult r;
  // A stored patch of another length than its record names is not that patch.
  QueryResult stored =
      a.patchSize != 0 ? patch.ReadChunk(nullptr, 0, 0, QA_READ_DATA | QA_READ_MAXSIZE) : QueryResult{};
  // A record size of 0 skips this check. If the size query itself failed, BsPatch still runs and
  // reports the error from its own header read.
  if (a.patchSize != 0 && stored.error == E_SUCCESS && stored.size != a.patchSize) {
    crv::log::Record record(crv::log::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                            "patch %s holds %d bytes, not the %d of its record");
    AddKeyToLog(record, a.patchKey).AddUInt64(stored.size).AddUInt64(a.patchSize).Emit();
    r.error = E_DATA_ERROR;
  } else {
    r = BsPatch(base, patch, output, kBlockSize, memoryLimit, {a.baseSize, a.targetSize});
  }
  int error = r.error;
  // BsPatch accepts a target shorter than the record says, so the exact size and the content are
  // settled here.
  if (error == E_SUCCESS && !MatchesContentKey(output, a)) error = E_DATA_ERROR;
  if (error == E_SUCCESS) return E_SUCCESS;

  crv::log::Record record(crv::log::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                          "patch application failed for target C-key %s (size %d), patch %s, base %s: %s");
  AddKeyToLog(record, a.targetCKey).AddUInt64(a.targetSize);
  AddKeyToLog(record, a.patchKey);
  AddKeyToLog(record, a.baseEKey);
  AddErrorToLog(record, error).Emit();
  // Dropping the patch lets a later attempt fetch it anew instead of failing on the same bytes.
  a.patchHandler->Query(Invalidation(a.patchKey, {0, 0}, QF_NOT_RESIDENT));
  // At position 0 no output was produced, so the target's entry in the store is left as it was.
  if (output.Position() != 0)
    a.storageHandler->Query(Invalidation(a.targetEKey, {0, a.targetESize}, QF_NOT_RESIDENT | QF_DELETE_KEY));
  return static_cast<Error>(error);
}

}  // namespace kavo
