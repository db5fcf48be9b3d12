/*
 * Receivers for the callbacks of one download: Init stores the id and the request, Begin the
 * resource, Content takes the pieces and End the result. The overrides call the base method first,
 * which checks the id and updates the received count, and then store the bytes in a file, a
 * growing buffer or a buffer lent by the caller. A false return rejects the callback. Init has to
 * come first, since the later calls compare their id with the one it stored.
 */
#include "kavo/download/DownloadSink.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/log/crv/Record.h"

namespace kavo {
namespace {

constexpr const char* kChannel = "DownloadSink";

// For calls that break the order or range the sink relies on. A wrong id is milder: it is logged
// and the call rejected.
[[noreturn]] void BrokenContract(const char* what) {
  CRV_LOG(crv::log::LEVEL_FATAL, kChannel, "%s").AddString(what).Emit();
  std::abort();
}

}  // namespace

bool DownloadSink::CheckId(uint64_t id) const {
  if (id == downloadId) return true;
  CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "download ID mismatch (expected %d, got %d)")
      .AddUInt64(downloadId)
      .AddUInt64(id)
      .Emit();
  return false;
}

// Converts an absolute offset to one within this download: content at 1500 of a resource starting
// at 1000 is at 500. The check comes first because the unsigned difference would wrap.
uint64_t DownloadSink::PositionOf(const qhl::DownloadContent& content) const {
  if (content.offset < resource.offset) BrokenContract("download content before the resource offset");
  return content.offset - resource.offset;
}

void DownloadSink::Init(uint64_t id, const qhl::DownloadRequest& r) {
  downloadId = id;
  request = r;
  // The caller's set name may go away with its request.
  serverSet_ = r.serverSet ? r.serverSet : "";
  // Points the copied request at the sink's own string. Null stays null, so a request without a
  // set remains distinct from one with an empty name.
  request.serverSet = r.serverSet ? serverSet_.c_str() : nullptr;
}

bool DownloadSink::Begin(uint64_t id, const qhl::DownloadResource& r) {
  if (!CheckId(id)) return false;
  resource = r;
  return true;
}

bool DownloadSink::Content(uint64_t id, const qhl::DownloadContent& content) {
  if (!CheckId(id)) return false;
  // Taken from the end of the latest piece, not summed: 200 bytes at 1500 of a resource starting
  // at 1000 give 700, and a repeated piece is not counted twice.
  received = content.offset + content.length - resource.offset;
  return true;
}

void DownloadSink::End(uint64_t id, qhl::DownloadError e) {
  if (!CheckId(id)) return;
  if (completed) BrokenContract("download ended twice");
  error = e;
  completed = true;
}

bool DownloadFileSink::Content(uint64_t id, const qhl::DownloadContent& content) {
  if (!DownloadSink::Content(id, content)) return false;
  size_t size = content.length;
  Error e = file->Write(content.data, size);
  if (e != E_SUCCESS) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "error writing content to file '%s': %s")
        .AddString(file->GetName())
        .AddString(GetErrorName(e))
        .Emit();
    // Content can only answer false, so the actual reason is kept here.
    writeError = e;
    return false;
  }
  return true;
}

bool DownloadBufferSink::Begin(uint64_t id, const qhl::DownloadResource& r) {
  if (!DownloadSink::Begin(id, r)) return false;
  // With no announced size the limit cannot be tested yet; Content applies it to each piece
  // instead. A sizeLimit of 0 means no limit.
  if (r.size == qhl::kDownloadSizeUnknown) return true;
  if (sizeLimit != 0 && r.size > sizeLimit) {
    CRV_LOG(crv::log::LEVEL_WARNING, kChannel, "download size (%d bytes) exceeds size limit (%d bytes)")
        .AddUInt64(r.size)
        .AddUInt64(sizeLimit)
        .Emit();
    return false;
  }
  // The announced size is the server's word: only a bounded part of it is
  // taken before the bytes are there.
  data.reserve(static_cast<size_t>(std::min(r.size, kMaxReserve)));
  return true;
}

bool DownloadBufferSink::Content(uint64_t id, const qhl::DownloadContent& content) {
  if (!DownloadSink::Content(id, content)) return false;
  // received already includes this piece, so the refusal comes before anything is appended: with a
  // limit of 100 and 90 bytes held, a piece of 20 makes 110 and the buffer stays at 90.
  if (sizeLimit != 0 && sizeLimit < received) {
    CRV_LOG(crv::log::LEVEL_WARNING, kChannel, "download size limit exceeded").Emit();
    return false;
  }
  const uint64_t position = PositionOf(content);
  // Data is only ever appended, so a gap or a repeated piece would put bytes in the wrong place.
  if (position != data.size()) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "download content delivered out-of-order").Emit();
    return false;
  }
  if (content.length) data.insert(data.end(), content.data, content.data + content.length);
  return true;
}

uint64_t DownloadBufferSink::CopyTo(std::unique_ptr<uint8_t[]>& out) const {
  // An empty download yields a null pointer and 0, and replaces whatever out held.
  if (data.empty()) {
    out.reset();
    return 0;
  }
  std::unique_ptr<uint8_t[]> copy(new uint8_t[data.size()]);
  std::memcpy(copy.get(), data.data(), data.size());
  out = std::move(copy);
  return data.size();
}

bool DownloadFixedBufferSink::Content(uint64_t id, const qhl::DownloadContent& content) {
  if (!DownloadSink::Content(id, content)) return false;
  const uint64_t position = PositionOf(content);
  std::lock_guard<std::mutex> lock(mutex);
  // Copies only what fits: with a capacity of 50, a piece of 20 at position 40 contributes 10
  // bytes. Testing the position first keeps the subtraction from wrapping. Excess bytes do not
  // stop the download, so received can exceed the capacity.
  if (buffer && position < capacity && content.length)
    std::memcpy(buffer + position, content.data,
                static_cast<size_t>(std::min<uint64_t>(content.length, capacity - position)));
  // Under the mutex, so a Detach returns only once no call is running.
  if (progress) progress->OnReceived(std::min(received, capacity));
  return true;
}

// Later Content calls still return true but touch neither the buffer nor the progress object, so
// the owner may free both once this returns.
void DownloadFixedBufferSink::Detach() {
  std::lock_guard<std::mutex> lock(mutex);
  buffer = nullptr;
  capacity = 0;
  progress = nullptr;
}

}  // namespace kavo
