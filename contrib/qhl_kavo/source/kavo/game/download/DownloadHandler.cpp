/*
 * Answers queries for a key by fetching an object whose URL is made of the base URL, the key's
 * path and a suffix. Query either downloads a range into the caller's buffer or, when there is
 * nothing to copy, asks only for the object's size and works out the answer from that. Downloader
 * errors are translated to Error on both ways.
 */
#include "kavo/download/DownloadHandler.h"

#include <algorithm>
#include <cstring>

#include "base/log/crv/Record.h"
#include "kavo/download/DownloadSink.h"

namespace kavo {
namespace {

constexpr const char* kChannel = "DownloadHandler";

DownloadUtil::Parameters UtilParameters(const std::shared_ptr<qhl::Downloader>& downloader) {
  DownloadUtil::Parameters p;
  p.downloader = downloader;
  return p;
}

// Zero counts as unknown too. Only the download branch of Query uses this; the size branch tests
// for the sentinel alone.
bool TotalKnown(uint64_t total) { return total != 0 && total != qhl::kDownloadSizeUnknown; }

void LogMaxSize(const qhl::URL& url, uint64_t total) {
  CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to set maxSize for '%s': %d")
      .AddString(url.ToString().c_str())
      .AddUInt64(total)
      .Emit();
}

}  // namespace

// Measures all parts before writing, so the text is built in one pass either inline or on the
// heap. "tpr/p/data" with a four-byte key and ".index" takes 10 + 1 + 14 + 6 = 31 characters. Null
// strings count as empty, and an empty base still gets the separator.
CdnPath::CdnPath(const char* basePath, const Key& key, const char* suffix) {
  if (!basePath) basePath = "";
  if (!suffix) suffix = "";
  const size_t baseLength = std::strlen(basePath);
  const size_t suffixLength = std::strlen(suffix);
  const bool separator = baseLength == 0 || basePath[baseLength - 1] != '/';
  const size_t keyLength = static_cast<size_t>(key.CdnPathLength());
  length_ = baseLength + (separator ? 1 : 0) + keyLength + suffixLength;
  char* out = inline_;
  if (length_ > kInlineLength) {
    heap_.reset(new char[length_ + 1]);
    out = heap_.get();
  }
  std::memcpy(out, basePath, baseLength);
  char* p = out + baseLength;
  if (separator) *p++ = '/';
  key.ToCdnPath(p, keyLength + 1);
  p += keyLength;
  std::memcpy(p, suffix, suffixLength);
  p[suffixLength] = '\0';
}

DownloadHandler::DownloadHandler(const Parameters& parameters)
    : baseUrl_(parameters.baseUrl), suffix_(parameters.suffix), util_(UtilParameters(parameters.downloader)) {}

qhl::URL DownloadHandler::UrlOf(const Key& key) const {
  CdnPath path(baseUrl_.Path(), key, suffix_.c_str());
  // The URL keeps its path without the leading "/" that formatting adds.
  const char* text = path.c_str();
  while (*text == '/') ++text;
  // Scheme, user, host and port come from the base URL; its query and fragment are not carried
  // over.
  return qhl::URL::FromComponents(baseUrl_.Scheme(), baseUrl_.User(), baseUrl_.Host(), baseUrl_.Port(), text, nullptr,
                                  nullptr);
}

QueryResult DownloadHandler::Query(const QueryParams& params) {
  QueryResult result;
  const qhl::URL url = UrlOf(params.key);
  const uint8_t flags = (params.flags & QF_REFETCH) ? qhl::DOWNLOAD_FLAG_RETRY : qhl::DOWNLOAD_FLAG_NONE;

  // An empty span has nothing to fetch; it is answered like a size question.
  if (params.data && (params.kind & QA_READ_DATA) && params.span.size != 0) {
    Corvanta::Lock::RefPtr<DownloadFixedBufferSink> sink(
        new DownloadFixedBufferSink(static_cast<uint8_t*>(params.data), params.span.size, params.progress));
    qhl::DownloadError e = util_.DownloadUrl(url, Corvanta::Lock::RefPtr<qhl::DownloadSink>(sink.Get()), flags,
                                             params.span.offset, params.span.size);
    if (e != qhl::DOWNLOAD_OK) {
      result.error = DownloadErrorToError(e);
    } else {
      // Bytes past the caller's span were dropped by the sink, so they are
      // not counted either.
      result.bytes = std::min(sink->Received(), params.span.size);
      // An unknown total fails the query even though the bytes have arrived; result.bytes keeps
      // its count in that case.
      if (params.kind & QA_READ_MAXSIZE) {
        const uint64_t total = sink->Resource().totalSize;
        result.size = total;
        if (!TotalKnown(total)) {
          LogMaxSize(url, total);
          result.error = E_FAILURE;
        }
      }
    }
    // The buffer and the progress object belong to the caller, so the sink must let go of them
    // before returning, after a failed download as well. A late delivery then finds no buffer to
    // write to.
    sink->Detach();
    return result;
  }

  uint64_t total = 0;
  qhl::DownloadError e = util_.GetUrlSize(url, total, flags);
  if (e != qhl::DOWNLOAD_OK) {
    result.error = DownloadErrorToError(e);
    return result;
  }
  if (total == qhl::kDownloadSizeUnknown) {
    // Without a total there is no clipped span to report.
    LogMaxSize(url, total);
    result.error = E_FAILURE;
    return result;
  }
  // Reports what a read would yield without copying. With a total of 100, a span of 100 bytes at
  // 70 gives 30. The offset is compared first because the unsigned subtraction would wrap for a
  // span that starts past the end.
  if (params.kind & QA_READ_DATA)
    result.bytes = params.span.offset >= total ? 0 : std::min(params.span.size, total - params.span.offset);
  if (params.kind & QA_READ_MAXSIZE) result.size = total;
  return result;
}

IQueryHandler* CreateDownloadHandler(const DownloadHandler::Parameters& parameters, Error* error) {
  if (!parameters.baseUrl.IsValid()) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "invalid base URL").Emit();
    if (error) *error = E_INVALID_ARGUMENT;
    return nullptr;
  }
  auto* handler = new DownloadHandler(parameters);
  // The caller receives this one reference and has to release or adopt it.
  handler->AddRef();
  if (error) *error = E_SUCCESS;
  return handler;
}

}  // namespace kavo
