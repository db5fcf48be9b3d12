#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/lock/RefPtr.h"
#include "kavo/Error.h"
#include "kavo/IFile.h"
#include "kavo/QueryHandler.h"
#include "qhl_dl2/downloader/DownloadSink.h"

namespace kavo {

// The content library's receiver of one download: it keeps what was asked
// and announced, refuses callbacks of another download, and records the end.
// Subclasses call these bodies first from their own overrides.
class DownloadSink : public qhl::DownloadSink {
 public:
  DownloadSink() = default;

  void Init(uint64_t id, const qhl::DownloadRequest& request) override;
  bool Begin(uint64_t id, const qhl::DownloadResource& resource) override;
  bool Content(uint64_t id, const qhl::DownloadContent& content) override;
  void End(uint64_t id, qhl::DownloadError error) override;

  uint64_t DownloadId() const { return downloadId; }
  const qhl::DownloadRequest& Request() const { return request; }
  const qhl::DownloadResource& Resource() const { return resource; }
  qhl::DownloadError GetError() const { return error; }
  uint64_t Received() const { return received; }
  bool Completed() const { return completed; }

 protected:
  ~DownloadSink() override = default;
  bool CheckId(uint64_t id) const;
  // The piece's place from the resource offset; a piece before it breaks the
  // downloader's contract.
  uint64_t PositionOf(const qhl::DownloadContent& content) const;

  uint64_t downloadId = 0;
  qhl::DownloadRequest request;
  qhl::DownloadResource resource;
  qhl::DownloadError error = qhl::DOWNLOAD_OK;
  uint64_t received = 0;
  bool completed = false;

 private:
  std::string serverSet_;  // the request's set name, owned here
};

// Writes the pieces to a file in the order they arrive.
class DownloadFileSink : public DownloadSink {
 public:
  explicit DownloadFileSink(Corvanta::Lock::RefPtr<IFile> file) : file(std::move(file)) {}
  bool Content(uint64_t id, const qhl::DownloadContent& content) override;
  Error WriteError() const { return writeError; }

 protected:
  ~DownloadFileSink() override = default;
  Corvanta::Lock::RefPtr<IFile> file;
  Error writeError = E_SUCCESS;
};

// Collects the bytes in memory, up to a limit (0: none).
class DownloadBufferSink : public DownloadSink {
 public:
  // The most reserved on the server's word alone; more grows as bytes arrive.
  static constexpr uint64_t kMaxReserve = 4 << 20;

  explicit DownloadBufferSink(uint64_t sizeLimit = 0) : sizeLimit(sizeLimit) {}
  bool Begin(uint64_t id, const qhl::DownloadResource& resource) override;
  bool Content(uint64_t id, const qhl::DownloadContent& content) override;

  // The received bytes into a new array (null when there are none), which
  // replaces the caller's; returns the byte count.
  uint64_t CopyTo(std::unique_ptr<uint8_t[]>& out) const;
  const std::vector<uint8_t>& Data() const { return data; }

 protected:
  ~DownloadBufferSink() override = default;
  std::vector<uint8_t> data;
  uint64_t sizeLimit;
};

// Copies the pieces into a caller's buffer; bytes beyond it are dropped.
// With a progress hook, each piece also tells the bytes held so far.
class DownloadFixedBufferSink : public DownloadSink {
 public:
  DownloadFixedBufferSink(uint8_t* buffer, uint64_t capacity, ReadProgress* progress = nullptr)
      : buffer(buffer), capacity(capacity), progress(progress) {}
  bool Content(uint64_t id, const qhl::DownloadContent& content) override;
  // For a caller that stops waiting before the end: later pieces are
  // accepted and discarded instead of touching a buffer that may be gone,
  // and the hook is not called again.
  void Detach();

 protected:
  ~DownloadFixedBufferSink() override = default;
  std::mutex mutex;
  uint8_t* buffer;
  uint64_t capacity;
  ReadProgress* progress;
};

}  // namespace kavo
