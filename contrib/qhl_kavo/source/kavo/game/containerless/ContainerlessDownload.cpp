// Every object the update takes from the CDN: one request per attempt into a
// sink of its own, decrypted in the sink, decoded and checked afterwards.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/log/crv/Record.h"
#include "kavo/BeneathFolder.h"
#include "kavo/FileBufferHandler.h"
#include "kavo/download/DownloadSink.h"
#include "kavo/encoding/Decoder.h"
#include "kavo/encoding/Md5State.h"
#include "kavo/game/containerless/ContainerLessClientUpdateImpl.h"
#include "kavo/game/containerless/ObjectStreamDecoder.h"
#include "kavo/manifest/InstallEntry.h"

namespace kavo {
namespace {

constexpr const char* kChannel = "ContainerlessUpdate";
// What a memory target reserves on the server's word alone; the rest grows
// as bytes arrive.
constexpr uint64_t kMaxReserve = 4 << 20;
// What a memory target may take of a body whose length only the server
// states. A caller that knows what it fetches (a table or manifest that the
// build's configuration sizes) leaves room for its encoding around that size;
// else a configuration is text of a few KiB, and an archive index or the
// patch manifest lists what the build holds.
constexpr uint64_t kMaxConfigBytes = 4 << 20;
constexpr uint64_t kMaxListBytes = 256 << 20;

uint64_t MemoryLimit(const char* kind, uint64_t knownSize) {
  if (knownSize) return 2 * knownSize + 65536;
  return std::strcmp(kind, "config") == 0 ? kMaxConfigBytes : kMaxListBytes;
}

void CopyOut(const std::vector<uint8_t>& from, std::unique_ptr<uint8_t[]>& to) {
  to.reset(new uint8_t[from.empty() ? 1 : from.size()]);
  if (!from.empty()) std::memcpy(to.get(), from.data(), from.size());
}

Error WriteDecoded(int out, const std::string& outPath, const uint8_t* data, size_t length) {
  kavo_ContainerlessUpdate::FsStep("write", outPath.c_str());
  const ssize_t n = ::write(out, data, length);
  if (n == static_cast<ssize_t>(length)) return E_SUCCESS;
  // A short write without an error is a volume that filled up.
  return n >= 0 || errno == ENOSPC || errno == EDQUOT ? E_DISK_FULL : E_IO_ERROR;
}

}  // namespace

struct ContainerLessClientUpdateImpl::Sink : public DownloadSink {
  std::vector<uint8_t> memory;
  bool toMemory = false;
  uint64_t stored = 0;
  uint64_t expected = 0;
  uint64_t memoryLimit = 0;  // of a memory target whose request has no size of its own
  ContainerlessReporter* reporter = nullptr;
  std::string url;
  uint32_t phase = 0;
  FileBufferHandler* fileTarget = nullptr;
  const PangolinKey* pangolinKey = nullptr;
  Key objectKey;
  std::mutex mutex;
  std::condition_variable wake;
  qhl::NetworkAddress peer;
  // Into a file, an encoded object is decoded and hashed as it arrives, so
  // that the encoded bytes are never written or read again.
  IKeyService* keys = nullptr;
  bool streamDecode = false;
  const kavo::InstallEntry* object = nullptr;
  ObjectStreamDecoder stream;
  bool done = false;
  uint64_t progressMark = 0;     // bytes seen by the waiter's last look
  Error writeError = E_SUCCESS;  // of the file target, when a write of it failed

  bool Begin(uint64_t id, const qhl::DownloadResource& res) override {
    if (!DownloadSink::Begin(id, res)) return false;
    if (res.totalSize == qhl::kDownloadSizeUnknown) return false;
    expected = request.size != qhl::kDownloadSizeUnknown ? request.size : res.totalSize - request.offset;
    if (fileTarget && streamDecode) {
      if (!stream.Start(keys, *object, *fileTarget)) return false;
    } else if (fileTarget) {
      fileTarget->CloseFile(true);
      if (!fileTarget->OpenFile()) return false;
    } else {
      if (request.size == qhl::kDownloadSizeUnknown && expected > memoryLimit) {
        CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "'%s' would be %d bytes, more than it can be (%d)")
            .AddString(url.c_str())
            .AddUInt64(expected)
            .AddUInt64(memoryLimit)
            .Emit();
        return false;
      }
      memory.clear();
      memory.reserve(static_cast<size_t>(std::min(expected, kMaxReserve)));
    }
    if (reporter) reporter->OnProgress(phase, url.c_str(), {0, expected, 0, 0, 1});
    return true;
  }

  bool Content(uint64_t id, const qhl::DownloadContent& content) override {
    if (!DownloadSink::Content(id, content)) return false;
    peer = content.host;
    if (content.offset < request.offset) return false;
    const uint64_t position = content.offset - request.offset;
    // Never more than was asked for: a server's surplus is refused.
    if (position + content.length > expected) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "More data than expected for '%s'").AddString(url.c_str()).Emit();
      return false;
    }
    std::vector<uint8_t> piece(content.data, content.data + content.length);
    if (pangolinKey && !pangolinKey->Decrypt(piece.data(), objectKey, content.offset, piece.size())) return false;
    if (fileTarget && streamDecode) {
      if (!stream.Feed(piece.data(), piece.size(), false)) return false;
    } else if (fileTarget) {
      QueryParams q;
      q.kind = QA_WRITE_DATA;
      q.span = {position, piece.size()};
      q.data = piece.data();
      writeError = static_cast<Error>(fileTarget->Query(q).error);
      if (writeError != E_SUCCESS) return false;
    } else {
      if (position != stored) {
        CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Content called out of order.").Emit();
        return false;
      }
      memory.insert(memory.end(), piece.begin(), piece.end());
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      stored += piece.size();
    }
    if (reporter && !reporter->OnProgress(phase, url.c_str(), {stored, expected, 0, 0, 1})) return false;
    return true;
  }

  void End(uint64_t id, qhl::DownloadError e) override {
    if (fileTarget) fileTarget->CloseFile(false);
    std::lock_guard<std::mutex> lock(mutex);
    DownloadSink::End(id, e);
    if (request.flags & qhl::DOWNLOAD_FLAG_RETRY)
      CRV_LOG(crv::log::LEVEL_INFO, kChannel, "A retried request is finished: %s (%d, %d)")
          .AddString(url.c_str())
          .AddUInt64(request.offset)
          .AddUInt64(request.size)
          .Emit();
    done = true;
    wake.notify_all();
  }

 protected:
  ~Sink() override = default;
};

std::string ContainerLessClientUpdateImpl::ObjectUrl(const Key& key, const char* kind, const char* suffix) const {
  char cdn[80];
  key.ToCdnPath(cdn, sizeof cdn);
  return "/" + cdnPath_ + "/" + kind + "/" + cdn + (suffix ? suffix : "");
}

uint64_t ContainerLessClientUpdateImpl::StartDownload(Sink& sink, const FileSpan* range, bool retry) {
  qhl::DownloadRequest request;
  request.type = qhl::DOWNLOAD_REQ_GET;
  request.path = qhl::URL::FromPath(sink.url.c_str());
  request.offset = range ? range->offset : 0;
  request.size = range ? range->size : qhl::kDownloadSizeUnknown;
  // A first attempt goes to one host (a late one still gets another raced
  // beside it): the update runs many requests at once, and racing each would
  // fetch its bytes several times over and open a connection per race.
  request.flags = retry ? qhl::DOWNLOAD_FLAG_RETRY : qhl::DOWNLOAD_FLAG_DISABLE_HOST_RACING;
  if (retry)
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Retry request: '%s' (%d, %d)")
        .AddString(sink.url.c_str())
        .AddUInt64(request.offset)
        .AddUInt64(request.size)
        .Emit();
  if (!downloader_) return 0;
  const uint64_t id = qhl::Download(*downloader_, request, &sink);
  if (id == 0)
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to download data for '%s'").AddString(sink.url.c_str()).Emit();
  return id;
}

Error ContainerLessClientUpdateImpl::AwaitDownload(Sink& sink, uint64_t id) {
  // Bounded: a download that stops receiving is cancelled and ends the attempt.
  std::unique_lock<std::mutex> lock(sink.mutex);
  auto lastProgress = std::chrono::steady_clock::now();
  bool cancelledStall = false;
  while (!sink.done) {
    sink.wake.wait_for(lock, std::chrono::milliseconds(500));
    if (sink.stored != sink.progressMark) {
      sink.progressMark = sink.stored;
      lastProgress = std::chrono::steady_clock::now();
    } else if (!cancelledStall &&
               std::chrono::steady_clock::now() - lastProgress > std::chrono::seconds(params_.stallSeconds)) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "The download stalled - '%s'").AddString(sink.url.c_str()).Emit();
      cancelledStall = true;
      lock.unlock();
      downloader_->Cancel(id);
      lock.lock();
    }
  }
  const qhl::DownloadError e = sink.GetError();
  if (e == qhl::DOWNLOAD_OK) return E_SUCCESS;
  if (e == qhl::DOWNLOAD_CANCELED && !cancelledStall) return E_CANCEL;
  CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to download data for '%s'").AddString(sink.url.c_str()).Emit();
  return E_FAILURE;
}

// The downloaded file to read and, decoding, a new temporary beside it for what it decodes to (recorded first,
// like every temporary of the install: only what is recorded is deleted). Nothing stays open on failure.
Error ContainerLessClientUpdateImpl::OpenDecodeFiles(const Sink& sink, bool decode, int* in, int* out,
                                                     std::string* outPath) {
  *in = ::open(sink.fileTarget->Path().c_str(), O_RDONLY | O_CLOEXEC);
  if (*in < 0) return E_IO_ERROR;
  if (!decode) return E_SUCCESS;
  *outPath = kavo_ContainerlessUpdate::MakeTempName(sink.fileTarget->Path());
  if (postWork_ && !postWork_->NoteNewFile(*outPath)) {
    ::close(*in);
    return E_IO_ERROR;
  }
  kavo_ContainerlessUpdate::FsStep("create", outPath->c_str());
  const int create = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  *out = postWork_ ? BeneathFolder(postWork_->InstallFolder()).Open(*outPath, create)
                   : ::open(outPath->c_str(), create, 0666);
  if (*out < 0) {
    ::close(*in);
    return E_IO_ERROR;
  }
  return E_SUCCESS;
}

bool ContainerLessClientUpdateImpl::MoveDecodedIntoPlace(const Sink& sink, const std::string& outPath) {
  kavo_ContainerlessUpdate::FsStep("rename", outPath.c_str());
  return postWork_ ? BeneathFolder(postWork_->InstallFolder()).Rename(outPath, sink.fileTarget->Path())
                   : ::rename(outPath.c_str(), sink.fileTarget->Path().c_str()) == 0;
}

Error ContainerLessClientUpdateImpl::DecodeDownloaded(Sink& sink, const Key& checkKey, uint64_t* size, bool decode) {
  if (sink.streamDecode) {
    // Decoded on arrival: what the decoder still holds, then the check.
    const Error e = sink.stream.Finish(checkKey, ~uint64_t{0});
    if (e == E_DATA_ERROR)
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "MD5 differs from the key - '%s'").AddString(sink.url.c_str()).Emit();
    if (e != E_SUCCESS) return e;
    if (size) *size = sink.stream.decoded();
    return E_SUCCESS;
  }
  const uint64_t input = sink.GetError() == qhl::DOWNLOAD_OK ? sink.stored : 0;
  Md5State md5;
  const bool checking = !checkKey.IsEmpty();
  std::unique_ptr<Decoder> decoder;
  if (decode) decoder.reset(new Decoder(hasKeyRing_ ? &keyRing_ : nullptr));
  int in = -1, out = -1;
  std::string outPath;
  std::vector<uint8_t> decoded;
  const uint64_t capacity = size && *size ? *size : ~uint64_t{0};
  if (sink.fileTarget && OpenDecodeFiles(sink, decode, &in, &out, &outPath) != E_SUCCESS) return E_IO_ERROR;
  auto finish = [&](Error e) {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (e != E_SUCCESS && !outPath.empty()) {
      if (postWork_)
        BeneathFolder(postWork_->InstallFolder()).Remove(outPath);
      else
        ::unlink(outPath.c_str());
    }
    return e;
  };
  uint8_t inBuf[65536], outBuf[65536];
  size_t pending = 0;
  uint64_t readPos = 0, produced = 0;
  for (;;) {
    size_t got = 0;
    if (readPos < input) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof inBuf - pending, input - readPos));
      if (in >= 0) {
        ssize_t n = ::pread(in, inBuf + pending, want, static_cast<off_t>(readPos));
        if (n < 0) return finish(E_IO_ERROR);
        got = static_cast<size_t>(n);
      } else {
        std::memcpy(inBuf + pending, sink.memory.data() + readPos, want);
        got = want;
      }
      readPos += got;
    }
    const size_t available = pending + got;
    size_t used = available, made = 0;
    if (decode) {
      // The decoder may produce more than one buffer from one input.
      size_t consumed = 0;
      for (;;) {
        size_t inLen = available - consumed, outLen = sizeof outBuf;
        const uint32_t flags = Decoder::kVerify | (readPos >= input ? uint32_t{Decoder::kEndOfInput} : 0u);
        Error e = decoder->Process(inBuf + consumed, &inLen, outBuf, &outLen, flags);
        if (e != E_SUCCESS && e != E_NOT_VERIFIED) return finish(e);
        consumed += inLen;
        if (outLen) {
          if (produced + outLen > capacity) return finish(E_DATA_ERROR);
          if (checking) md5.Update(outBuf, outLen);
          if (out >= 0) {
            if (const Error w = WriteDecoded(out, outPath, outBuf, outLen); w != E_SUCCESS) return finish(w);
          } else {
            decoded.insert(decoded.end(), outBuf, outBuf + outLen);
          }
          produced += outLen;
          made += outLen;
        }
        if (inLen == 0 && outLen == 0) break;
      }
      used = consumed;
    } else {
      if (checking) md5.Update(inBuf + pending, got);
      made = got;
      used = available;
      produced += got;
    }
    std::memmove(inBuf, inBuf + used, available - used);
    pending = available - used;
    if (used == 0 && made == 0 && got == 0) break;
    if (!decode && readPos >= input) break;
  }
  if (decode && pending) return finish(E_DATA_ERROR);
  if (checking) {
    uint8_t digest[16];
    md5.Final(digest);
    if (checkKey.size < 16 || std::memcmp(digest, checkKey.bytes, 16) != 0) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "MD5 differs from the key - '%s'").AddString(sink.url.c_str()).Emit();
      return finish(E_DATA_ERROR);
    }
  }
  if (decode && out >= 0) {
    ::close(out);
    out = -1;
    if (!MoveDecodedIntoPlace(sink, outPath)) return finish(E_IO_ERROR);
    outPath.clear();
  } else if (decode) {
    sink.memory = std::move(decoded);
  }
  if (size) *size = produced;
  return finish(E_SUCCESS);
}

Error ContainerLessClientUpdateImpl::DownloadInPieces(const Key& urlKey, uint64_t encodedSize, uint32_t phase,
                                                      std::unique_ptr<uint8_t[]>& out, uint64_t* size) {
  // A new connection's first window holds about ten packets and doubles each round trip: an object
  // that needs several windows comes one round trip or more sooner in pieces that fit one each.
  constexpr uint64_t kPieceBytes = 12 << 10;
  constexpr uint64_t kMostPieces = 8;
  const uint64_t pieces = std::min(kMostPieces, (encodedSize + kPieceBytes - 1) / kPieceBytes);
  if (pieces < 2 || Cancelled()) return E_NOT_AVAILABLE;
  const uint64_t each = (encodedSize + pieces - 1) / pieces;
  const std::string url = ObjectUrl(urlKey, "data", nullptr);
  struct Piece {
    FileSpan span;
    Corvanta::Lock::RefPtr<Sink> sink;
    uint64_t id = 0;
  };
  std::vector<Piece> all(pieces);
  for (uint64_t i = 0; i < pieces; ++i) {
    Piece& p = all[i];
    p.span = {i * each, std::min(each, encodedSize - i * each)};
    // Reported whole below, not piece by piece.
    p.sink = NewSink(urlKey, url, phase, MemoryLimit("data", p.span.size));
    p.id = StartDownload(*p.sink, &p.span, false);
  }
  Corvanta::Lock::RefPtr<Sink> whole = NewSink(urlKey, url, phase, 0);
  bool complete = true;
  // Every piece is waited for, also behind a failed one: none outlives the call.
  for (Piece& p : all) {
    const bool got = p.id != 0 && AwaitDownload(*p.sink, p.id) == E_SUCCESS && p.sink->memory.size() == p.span.size;
    complete = complete && got;
    if (complete) whole->memory.insert(whole->memory.end(), p.sink->memory.begin(), p.sink->memory.end());
  }
  if (Cancelled()) return E_CANCEL;
  if (!complete) return E_NOT_AVAILABLE;
  whole->stored = whole->memory.size();
  if (DecodeDownloaded(*whole, Key(), size, true) != E_SUCCESS) return E_NOT_AVAILABLE;
  CopyOut(whole->memory, out);
  *size = whole->memory.size();
  return ReportArrived(phase, url, encodedSize) ? E_SUCCESS : E_CANCEL;
}

Corvanta::Lock::RefPtr<ContainerLessClientUpdateImpl::Sink> ContainerLessClientUpdateImpl::NewSink(
    const Key& urlKey, const std::string& url, uint32_t phase, uint64_t memoryLimit) {
  Corvanta::Lock::RefPtr<Sink> sink(new Sink);
  sink->url = url;
  sink->phase = phase;
  sink->memoryLimit = memoryLimit;
  sink->pangolinKey = pangolinKey_.get();
  sink->objectKey = urlKey;
  return sink;
}

bool ContainerLessClientUpdateImpl::ReportArrived(uint32_t phase, const std::string& url, uint64_t size) {
  ContainerlessReporter* reporter = params_.reporter;
  if (!reporter) return true;
  reporter->OnProgress(phase, url.c_str(), {0, size, 0, 0, 1});
  return !size || reporter->OnProgress(phase, url.c_str(), {size, size, 0, 0, 1});
}

Error ContainerLessClientUpdateImpl::DownloadWithRetry(
    const Key& urlKey, const Key& checkKey, FileBufferHandler* fileTarget, std::unique_ptr<uint8_t[]>* memoryTarget,
    uint64_t* size, const char* kind, bool decode, uint32_t phase, const char* suffix, const FileSpan* range,
    const kavo::InstallEntry* object, const std::function<void()>& asked) {
  if (Cancelled()) return E_CANCEL;
  const std::string url = ObjectUrl(urlKey, kind, suffix);
  Error result = E_SUCCESS;
  for (int attempt = 0; attempt < 6 && !Cancelled(); ++attempt) {
    if (attempt > 0) {
      // A pause that grows with each attempt, cut short by a cancel.
      const uint32_t pause = params_.retryPauseMs * (1u << std::min(attempt - 1, 4));
      std::unique_lock<std::mutex> lock(cancelMutex_);
      cancelWake_.wait_for(lock, std::chrono::milliseconds(pause), [this] { return Cancelled(); });
      if (Cancelled()) break;
    }
    Corvanta::Lock::RefPtr<Sink> sink = NewSink(urlKey, url, phase, MemoryLimit(kind, size ? *size : 0));
    sink->reporter = params_.reporter;
    sink->fileTarget = fileTarget;
    sink->keys = hasKeyRing_ ? &keyRing_ : nullptr;
    sink->streamDecode = fileTarget && decode && object && object->encodedSize > 0 && object->encodedKey.size == 16;
    sink->object = object;
    const uint64_t id = StartDownload(*sink, range, attempt > 0);
    if (attempt == 0 && asked) asked();
    Error e = id ? AwaitDownload(*sink, id) : E_FAILURE;
    if (e != E_SUCCESS && sink->streamDecode && sink->stream.error() != E_SUCCESS) e = sink->stream.error();
    if (e != E_SUCCESS && sink->writeError != E_SUCCESS) e = sink->writeError;
    // Asking again fills no disk.
    if (e == E_MISSING_CRYPTKEY || e == E_DISK_FULL) return e;
    if (e != E_SUCCESS && e != E_CANCEL && sink->stream.error() != E_SUCCESS) {
      result = e;
      continue;
    }
    if (e != E_SUCCESS) {
      result = result != E_SUCCESS ? result : E_NOT_AVAILABLE;
      continue;
    }
    uint64_t want = size ? *size : 0;
    e = DecodeDownloaded(*sink, checkKey, &want, decode);
    if (e == E_SUCCESS) {
      if (size) *size = want;
      if (!fileTarget && memoryTarget) {
        CopyOut(sink->memory, *memoryTarget);
        if (size) *size = sink->memory.size();
      }
      return E_SUCCESS;
    }
    if (e == E_MISSING_CRYPTKEY || e == E_DISK_FULL) return e;
    result = e;
  }
  return Cancelled() ? E_CANCEL : result;
}

void ContainerLessClientUpdateImpl::AskForCdnConfigAhead() {
  cdnConfigAhead_.Reset();
  cdnConfigAheadId_ = 0;
  if (cdnConfigKey_.IsEmpty() || Cancelled()) return;
  // No reporter: its reports would come before the phase they belong to.
  Corvanta::Lock::RefPtr<Sink> sink = NewSink(cdnConfigKey_, ObjectUrl(cdnConfigKey_, "config", nullptr),
                                              clupdater::CLU_PHASE_CDN_CONFIG, MemoryLimit("config", 0));
  const uint64_t id = StartDownload(*sink, nullptr, false);
  if (id == 0) return;
  cdnConfigAhead_ = sink.Get();
  cdnConfigAheadId_ = id;
}

Error ContainerLessClientUpdateImpl::TakeCdnConfigAhead(std::vector<uint8_t>& data) {
  if (!cdnConfigAhead_) return E_NOT_AVAILABLE;
  // One run's: a later one asks again, as for everything else it fetches.
  Corvanta::Lock::RefPtr<qhl::DownloadSink> taken = cdnConfigAhead_;
  cdnConfigAhead_.Reset();
  Sink& sink = static_cast<Sink&>(*taken.Get());
  Error e = AwaitDownload(sink, cdnConfigAheadId_);
  if (e == E_SUCCESS) e = DecodeDownloaded(sink, cdnConfigKey_, nullptr, false);
  if (e != E_SUCCESS) return E_NOT_AVAILABLE;
  // A refusal counts as a refused piece would.
  if (!ReportArrived(clupdater::CLU_PHASE_CDN_CONFIG, sink.url, sink.memory.size())) return E_NOT_AVAILABLE;
  data = std::move(sink.memory);
  return E_SUCCESS;
}

}  // namespace kavo
