#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "contrib/qhl_url/URL.h"
#include "kavo/QueryHandler.h"
#include "kavo/download/DownloadUtil.h"
#include "qhl_dl2/downloader/Downloader.h"

namespace kavo {

// A key's CDN path under a base path: the base, one "/" separator, the key's
// "xx/yy/hex" path, the suffix. Paths up to kInlineLength characters live in
// the object itself, so the common case allocates nothing.
class CdnPath {
 public:
  static constexpr size_t kInlineLength = 255;

  CdnPath(const char* basePath, const Key& key, const char* suffix);
  CdnPath(const CdnPath&) = delete;
  CdnPath& operator=(const CdnPath&) = delete;

  const char* c_str() const { return heap_ ? heap_.get() : inline_; }
  size_t length() const { return length_; }
  bool OnHeap() const { return heap_ != nullptr; }

 private:
  char inline_[kInlineLength + 1];
  std::unique_ptr<char[]> heap_;
  size_t length_ = 0;
};

// Serves keys straight from the CDN: reads fetch the query's span as a
// ranged download, every other query asks only for the object's size.
// Synchronous: a query blocks its thread until the download ends.
class DownloadHandler : public IQueryHandler {
 public:
  struct Parameters {
    qhl::URL baseUrl;
    std::string suffix;
    std::shared_ptr<qhl::Downloader> downloader;
  };

  QueryResult Query(const QueryParams& params) override;

  // The download URL of a key: the base URL's server with the key's path.
  qhl::URL UrlOf(const Key& key) const;
  const qhl::URL& BaseUrl() const { return baseUrl_; }
  const std::string& Suffix() const { return suffix_; }

 private:
  friend IQueryHandler* CreateDownloadHandler(const Parameters&, Error*);
  explicit DownloadHandler(const Parameters& parameters);
  ~DownloadHandler() override = default;

  qhl::URL baseUrl_;
  std::string suffix_;
  DownloadUtil util_;
};

// A handler holding one reference, or null with E_INVALID_ARGUMENT for a base
// URL that is empty or did not parse. `error` may be null.
IQueryHandler* CreateDownloadHandler(const DownloadHandler::Parameters& parameters, Error* error);

}  // namespace kavo
