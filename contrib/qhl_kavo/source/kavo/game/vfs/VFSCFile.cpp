/*
 * Opens one container file named by a manifest entry as an encoded file layered over a query file,
 * which gets the bytes from the tree's handler. Initialize, Read and GetInfo first run on resident
 * data alone; if data is missing they are repeated with fetching allowed, after trying to rebuild
 * the object from a patch. The other calls go straight to the encoded file. When the constructor
 * cannot set that file up, file_ stays null and the operations report E_INVALID_ARGUMENT or a
 * neutral value.
 */
#include "kavo/game/vfs/VFSCFile.h"

#include "base/log/crv/Record.h"
#include "kavo/FileOptions.h"
#include "kavo/QueryFile.h"
#include "kavo/patch/ApplyPatch.h"

namespace kavo {
namespace {

constexpr int kMaxAttempts = 8;
constexpr uint32_t kPatchMemoryLimit = 1048576;

// The errors that make a retry worthwhile. E_DATA_ERROR is among them, so data that is present but
// unusable is handled like absent data; other errors go back to the caller at once.
bool Missing(Error e) { return e == E_NOT_FOUND || e == E_NOT_AVAILABLE || e == E_DATA_ERROR; }

}  // namespace

VFSCFile::VFSCFile(VFSCFileParams params) : params_(std::move(params)) {
  const VFSManifestReader& reader = params_.tree->Reader();
  entry_ = reader.GetContainerFileEntry(params_.entry, nullptr);
  // A constructor cannot return an error, so it logs and leaves file_ null, which the methods
  // check.
  if (entry_.eKey.IsEmpty()) {
    CRV_LOG(crv::log::LEVEL_ERROR, "VFS", "failed to get C-file entry at offset %d").AddUInt(params_.entry).Emit();
    return;
  }
  QueryFileParams q;
  q.key = entry_.eKey;
  q.size = entry_.eSize;
  q.handler = params_.tree->Handler();
  q.readOnly = !Writing();
  q.residentCapable = true;
  Corvanta::Lock::RefPtr<QueryFile> inner(new QueryFile(q));
  EncodedFileParams e;
  e.key = entry_.cKey;
  e.cSize = entry_.cSize;
  e.eKey = entry_.eKey;
  e.eSize = entry_.eSize;
  if (Writing()) {
    // Writing has to encode the data again and needs the encoding spec for that; an entry without
    // one can only be read.
    if (entry_.eSpec == VFSManifestReader::kNone) {
      crv::log::Record record(crv::log::LEVEL_ERROR, "VFS", __FILE__, __LINE__,
                              "file with E-key %s cannot be opened for writing (not supported by manifest)");
      AddKeyToLog(record, entry_.eKey).Emit();
      return;
    }
    e.encodingSpec = reader.GetESpec(entry_.eSpec);
  }
  // The same query file supplies the data and takes the residency requests.
  e.file = inner.Get();
  e.residentFile = inner.Get();
  e.keyService = params_.tree->KeyService();
  e.queryContext = params_.tree->Context();
  e.asyncControl = params_.tree->Control();
  file_ = Corvanta::Lock::RefPtr<AsyncEncodedFile>(new AsyncEncodedFile(e));
  if (params_.fileOptions) file_->SetOptions(params_.fileOptions);
}

VFSCFile::~VFSCFile() = default;

const char* VFSCFile::GetName() {
  if (!params_.name.empty()) return params_.name.c_str();
  return file_ ? file_->GetName() : "";
}

bool VFSCFile::IsResident(const FileSpan& span) {
  if (!file_) return false;
  // Initialize() may need the header, so the option keeps a mere question from starting a fetch. A
  // file whose header is not local simply answers false.
  ScopedAsyncFileOptions residentOnly(file_.Get(), kResidentOnlyOption);
  return file_->Initialize() == E_SUCCESS && file_->IsResident(span);
}

// Tries to rebuild the target object from an older base object. Nothing is returned: the caller
// learns the outcome by repeating its operation.
void VFSCFile::ApplyPatchRecord() {
  const VFSManifestReader& reader = params_.tree->Reader();
  IQueryHandler* handler = params_.tree->Handler();
  for (uint32_t i = 0; i < entry_.patchRecordCount; ++i) {
    const VFSManifestReader::PatchRecord record = reader.GetPatchRecord(params_.entry, i);
    QueryParams q;
    q.kind = QA_READ_DATA;
    q.key = record.baseEKey;
    q.span = kWholeKeySpan;
    q.flags = QF_LOCAL_ONLY;
    // A record with non-zero flags is used only if its base can be read locally. With flags 0 it
    // is tried whatever the query says.
    if (handler->Query(q).error != E_SUCCESS && record.flags != 0) continue;
    PatchApplication a;
    a.storageHandler = handler;
    a.patchHandler = params_.tree->PatchHandler();
    a.targetCKey = entry_.cKey;
    a.targetSize = entry_.cSize;
    a.targetEKey = entry_.eKey;
    a.targetESize = entry_.eSize;
    a.targetSpec = reader.GetESpec(entry_.eSpec);
    a.baseEKey = record.baseEKey;
    a.baseSize = record.baseSize;
    a.patchKey = record.patchKey;
    a.patchSize = record.patchSize;
    a.keyService = params_.tree->KeyService();
    a.queryContext = params_.tree->Context();
    a.memoryLimit = kPatchMemoryLimit;
    const Error e = ApplyPatch(a);
    if (e != E_SUCCESS) {
      crv::log::Record r(crv::log::LEVEL_ERROR, "VFSCFile", __FILE__, __LINE__,
                         "patch application failed for target C-key %s (E-key %s, spec %s) from base E-key %s, "
                         "patch %s: %s");
      AddKeyToLog(r, entry_.cKey);
      AddKeyToLog(r, entry_.eKey);
      r.AddString(a.targetSpec.c_str());
      AddKeyToLog(r, record.baseEKey);
      AddKeyToLog(r, record.patchKey);
      AddErrorToLog(r, e).Emit();
    }
    // The first record that gets this far ends the search, even if its patch failed.
    return;
  }
}

// First from what is resident; then, unless the caller asked for resident
// data only, with fetching allowed (and a patch applied first when the
// manifest offers one), a bounded number of times.
template <class Operation>
Error VFSCFile::WithPatching(Operation&& operation, const std::function<Error()>& restore) {
  // Checked before operation() runs, since the callers' lambdas use file_ without a test of their
  // own.
  if (!file_) return E_INVALID_ARGUMENT;
  Error r;
  {
    // The inner scope ends the temporary option before the caller's own options are tested below;
    // otherwise every call would look resident-only.
    ScopedAsyncFileOptions residentOnly(file_.Get(), kResidentOnlyOption);
    r = operation();
  }
  if (!Missing(r)) return r;
  if (file_->GetOptions() & kResidentOnlyOption) return r;
  const bool canPatch = params_.tree->PatchHandler() != nullptr && entry_.patchRecordCount > 0;
  // With the first pass this makes at most nine runs. The loop ends early on success or on an
  // error that does not mean missing data.
  for (int attempt = 0; attempt < kMaxAttempts && Missing(r); ++attempt) {
    if (canPatch) ApplyPatchRecord();
    // If the state cannot be put back, repeating the operation would work on the wrong data, so
    // that error is returned instead.
    if (restore) {
      const Error back = restore();
      if (back != E_SUCCESS) return back;
    }
    r = operation();
  }
  return r;
}

Error VFSCFile::Initialize() {
  return WithPatching([this] { return file_->Initialize(); }, nullptr);
}

Error VFSCFile::Read(void* buffer, size_t& size) {
  if (!file_) {
    size = 0;
    return E_INVALID_ARGUMENT;
  }
  // size carries the request in and the result out, and a failed read may change it. If 100 bytes
  // were wanted and the attempt left 0, a retry without this copy would ask for nothing.
  const size_t wanted = size;
  const uint64_t position = file_->Tell();
  return WithPatching(
      [&] {
        size = wanted;
        return file_->Read(buffer, size);
      },
      [&] {
        size = wanted;
        // A failed attempt may also have moved the file position, so each retry goes back to where
        // the caller stood.
        int64_t at = static_cast<int64_t>(position);
        return file_->Seek(at, 0);
      });
}

Error VFSCFile::GetInfo(FileInfo& info) {
  return WithPatching([&] { return file_->GetInfo(info); }, nullptr);
}

void VFSCFile::SetOptions(const uint64_t& options) {
  if (file_) file_->SetOptions(options);
}

Error VFSCFile::Write(const void* data, size_t& size) {
  if (!file_) {
    size = 0;
    return E_INVALID_ARGUMENT;
  }
  return file_->Write(data, size);
}

Error VFSCFile::Seek(int64_t& offset, int origin) { return file_ ? file_->Seek(offset, origin) : E_INVALID_ARGUMENT; }
Error VFSCFile::Flush() { return file_ ? file_->Flush() : E_INVALID_ARGUMENT; }
Error VFSCFile::Close() { return file_ ? file_->Close() : E_INVALID_ARGUMENT; }
// The token forms skip WithPatching: no resident-only pass, no patch and no repeat.
Error VFSCFile::MakeResident(AsyncToken& token) { return file_ ? file_->MakeResident(token) : E_INVALID_ARGUMENT; }
Error VFSCFile::MakeResident(AsyncToken& token, const FileSpan& span) {
  return file_ ? file_->MakeResident(token, span) : E_INVALID_ARGUMENT;
}
Error VFSCFile::Initialize(AsyncToken& token) { return file_ ? file_->Initialize(token) : E_INVALID_ARGUMENT; }

}  // namespace kavo
