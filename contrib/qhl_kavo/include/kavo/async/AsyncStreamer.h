#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/lock/RefPtr.h"
#include "kavo/AsyncSubsystem.h"
#include "kavo/Error.h"
#include "kavo/FileSpan.h"
#include "kavo/Key.h"
#include "kavo/QueryHandler.h"

namespace qhl {
class Downloader;
}

namespace kavo {

class AsyncControl;
class AsyncToken;
class StaticArchiveIndex;
class StaticArchiveIndexGroup;

namespace detail {
class AsyncStreamerImpl;
}

// Supplies an item the CDN does not have: (key, item span, archive key, entry
// span, 64 KiB buffer) -> true when the buffer holds the item's bytes.
using StreamContentCallback = std::function<bool(const Key& key, const FileSpan& itemSpan, const Key& archiveKey,
                                                 const FileSpan& entrySpan, uint8_t* buffer)>;

struct StreamTokenStats {
  uint32_t requestsIssued = 0;
  uint32_t bytesRequested = 0;  // low 32 bits of each request's size, summed
  uint32_t requestsFinished = 0;
  uint32_t bytesReceived = 0;
};

// Fills local storage from the CDN while content is read: the missing runs of
// a read are fetched with ranged downloads and written in the background on
// the async control's dispatcher.
class AsyncStreamer : public AsyncSubsystem {
 public:
  struct Parameters {
    AsyncControl* asyncControl = nullptr;
    StaticArchiveIndexGroup* dataGroupIndex = nullptr;
    StaticArchiveIndexGroup* patchGroupIndex = nullptr;
    StaticArchiveIndex* dataFileIndex = nullptr;
    StaticArchiveIndex* patchFileIndex = nullptr;
    uint8_t key[32] = {};
    uint32_t keyLength = 0;  // 0: the CDN data is not encrypted; else 16 or 32
    std::shared_ptr<qhl::Downloader> downloader;
    std::string cdnPath;
    StreamContentCallback contentCallback;
  };

  // Registers the streamer with the parameters' async control.
  static Error Create(Corvanta::Lock::RefPtr<AsyncStreamer>& out, const Parameters& params);

  // A handler over the area's local storage (not counted: its owner keeps it
  // alive). "data" and "patch" use their indices; other areas fetch the key
  // as its own CDN file.
  Error CreateStreamingHandler(Corvanta::Lock::RefPtr<IResidentHandler>& out, const char* area,
                               IResidentHandler* inner);

  // E_NOT_FOUND when the token has no statistics.
  Error GetTokenStats(StreamTokenStats* out, AsyncToken& token);

  void Cancel(AsyncControl* owner, uint64_t tokenId) override;
  void OnTokenComplete(AsyncControl* owner, uint64_t tokenId) override;
  void Shutdown(AsyncControl* owner, bool wait) override;

 protected:
  ~AsyncStreamer() override;

 private:
  AsyncStreamer() = default;
  Corvanta::Lock::RefPtr<detail::AsyncStreamerImpl> impl_;
};

}  // namespace kavo
